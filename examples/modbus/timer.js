// Timer script: polls every unit, reading registers 0..11 (function 3). deviceIds holds the custom
// ids of the table's devices, here the unit addresses "1" and "2".
function handler(client, deviceIds) {
    deviceIds.forEach(function (id) {
        var req = Buffer.from([Number(id), 0x03, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00]);
        req.writeUInt16LE(crc.checksumModbus(req.slice(0, 6)), 6);
        var err = client.send({messageType: 2, data: req});
        if (err) {
            logger.Warn("poll of unit", id, "not sent:", err);
        }
    });
}
