// Command script: "setTarget" writes a unit's target temperature (register 16, 0.1 °C, function 6).
// deviceId is the device's customID, the unit address; the first op's value is the temperature.
function handler(client, serialNo, table, deviceId, command) {
    var value = command.ops[0].value;
    var target = Math.round(parseFloat(value) * 10);
    if (command.name !== "setTarget" || isNaN(target)) {
        throw new Error("setTarget needs a temperature, got " + command.name + " " + value);
    }
    var req = Buffer.alloc(8);
    req[0] = Number(deviceId);
    req[1] = 0x06;
    req.writeUInt16BE(16, 2);
    req.writeInt16BE(target, 4);
    req.writeUInt16LE(crc.checksumModbus(req.slice(0, 6)), 6);
    return {messageType: 2, data: req};
}
