// Parse script of the pump gateway: turns each reply frame into a record of one unit.
//   read reply   [unit][0x03][byte count][registers...][CRC lo][CRC hi]
//   write reply  [unit][0x06][register hi][lo][value hi][lo][CRC lo][CRC hi]  (the request echoed)
//   exception    [unit][function | 0x80][code][CRC lo][CRC hi]
// Registers: 0 temperature (signed, 0.1 °C), 1..2 energy (8 BCD digits, 0.01 kWh, scaled by the
// tag's "mod"), 3 status bits (0 running, 1 alarm), 4..11 name (16 bytes of GBK, zero padded).
function handler(client, data) {
    if (data.length < 5) {
        logger.Warn("frame too short:", data.toString("hex"));
        return [];
    }
    var body = data.slice(0, data.length - 2);
    if (crc.checksumModbus(body) !== data.readUInt16LE(data.length - 2)) {
        logger.Warn("CRC mismatch, frame dropped:", data.toString("hex"));
        return [];
    }
    var unit = data[0], fn = data[1];
    if (fn & 0x80) {
        logger.Warn("unit", unit, "refused function", fn & 0x7f, "with exception code", data[2]);
        return [];
    }
    if (fn === 0x06) {
        logger.Info("unit", unit, "register", data.readUInt16BE(2), "set to", data.readInt16BE(4));
        return [];
    }
    if (fn !== 0x03 || data[2] < 24) {
        logger.Warn("unexpected reply:", data.toString("hex"));
        return [];
    }
    var regs = data.slice(3, 3 + data[2]);
    return [{
        id: String(unit),             // the devices' customID is the unit address
        time: Date.now(),
        values: {
            temp: regs.readInt16BE(0) / 10,
            energy: bcd.decode(regs.slice(2, 6)),
            running: (regs[7] & 1) === 1,  // booleans are published as 1 and 0
            alarm: (regs[7] & 2) === 2,
            name: iconv.decode(regs.slice(8, 24), "gbk").replace(/\u0000+$/, "")
        }
    }];
}
