// Connection script: the gateway needs no greeting; log the connection changes.
function handler(client, state) {
    if (state) {
        logger.Info("pump gateway connected");
    } else {
        logger.Warn("pump gateway disconnected");
    }
}
