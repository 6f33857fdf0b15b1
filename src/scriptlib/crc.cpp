// The script global `crc`: checksum16/32/64 with a polynomial chosen by the script, and checksumModbus.
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "scriptlib/internal/runtime.h"

namespace scriptlib {

namespace {

// CRC-16/MODBUS: the table of the reflected algorithm for 0x8005 (reversed 0xA001).
constexpr std::array<uint16_t, 256> crcModbusTab = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241, 0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1,
    0xC481, 0x0440, 0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40, 0x0A00, 0xCAC1, 0xCB81, 0x0B40,
    0xC901, 0x09C0, 0x0880, 0xC841, 0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40, 0x1E00, 0xDEC1,
    0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41, 0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641,
    0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040, 0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1,
    0xF281, 0x3240, 0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441, 0x3C00, 0xFCC1, 0xFD81, 0x3D40,
    0xFF01, 0x3FC0, 0x3E80, 0xFE41, 0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840, 0x2800, 0xE8C1,
    0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41, 0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1, 0xEC81, 0x2C40,
    0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640, 0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0,
    0x2080, 0xE041, 0xA001, 0x60C0, 0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240, 0x6600, 0xA6C1, 0xA781, 0x6740,
    0xA501, 0x65C0, 0x6480, 0xA441, 0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41, 0xAA01, 0x6AC0,
    0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840, 0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40, 0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1,
    0xB681, 0x7640, 0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041, 0x5000, 0x90C1, 0x9181, 0x5140,
    0x9301, 0x53C0, 0x5280, 0x9241, 0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440, 0x9C01, 0x5CC0,
    0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40, 0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841,
    0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81, 0x4A40, 0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0,
    0x4C80, 0x8C41, 0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641, 0x8201, 0x42C0, 0x4380, 0x8341,
    0x4100, 0x81C1, 0x8081, 0x4040};

// Tables per polynomial, made on first use and kept.
template <typename T>
class TableCache {
 public:
  using Table = std::array<T, 256>;
  // Returns the table for one polynomial, building it the first time that polynomial is asked for.
  // The lock covers both the lookup and the build, so two threads asking for the same new
  // polynomial build it once. The caller reads the returned reference after the lock is released;
  // this works because a table is not changed once it is in the map and no entry is erased.
  const Table& computeIfAbsent(T poly) {
    std::lock_guard lk(lock_);
    auto it = tabs_.find(poly);
    if (it != tabs_.end()) return *it->second;
    auto t = std::make_unique<Table>();
    for (unsigned i = 0; i < 256; i++) {
      T c = T(i);
      // Reflected form: bits leave at the low end, so the polynomial must be given bit-reversed.
      // With 0xA001 and i = 1, c goes 0x0001, 0xA001, 0xF001, 0xD801 and on to 0xC0C1, the same
      // value as entry 1 of crcModbusTab.
      for (int k = 0; k < 8; k++) c = (c & 1) ? T((c >> 1) ^ poly) : T(c >> 1);
      (*t)[i] = c;
    }
    return *tabs_.emplace(poly, std::move(t)).first->second;
  }

 private:
  // Each table is its own allocation, so its address holds while the map grows.
  std::unordered_map<T, std::unique_ptr<Table>> tabs_;
  std::mutex lock_;
};

// Feeds the data through the register one byte at a time; empty data gives the register back
// unchanged. With crcModbusTab, register 0xFFFF and the byte 0x01, the index is 0xFE, the entry
// 0x8081, and the new register 0x8081 ^ 0x00FF = 0x807E.
template <typename T>
T update(const std::array<T, 256>& tab, T reg, std::span<const uint8_t> data) {
  for (uint8_t b : data) reg = T(tab[(reg ^ b) & 0xFF] ^ (reg >> 8));
  return reg;
}

}  // namespace

// Each width has its own map and lock, so calls of different widths do not wait for one another.
struct CrcCaches {
  TableCache<uint16_t> crc16;
  TableCache<uint32_t> crc32;
  TableCache<uint64_t> crc64;
};

namespace {

// The polynomial truncated toward zero and taken modulo 2^64 (callers keep the low bits they need).
uint64_t polyBits(double d) {
  if (!std::isfinite(d)) return 0;
  // fmod keeps the sign and leaves a magnitude below 2^64, which keeps the casts below in range. A
  // negative value wraps as two's complement: -1 becomes 64 one bits, of which checksum16 keeps
  // 0xFFFF.
  double t = std::fmod(std::trunc(d), 18446744073709551616.0);
  if (t >= 0) return uint64_t(t);
  return uint64_t(0) - uint64_t(-t);
}

// Checks the arguments; false when the script was interrupted.
struct ArgOptions {
  bool withPoly = false;  // a polynomial argument follows the data
};
// `bigPoly` tells that the polynomial was a BigInt (all 64 bits exact, taken modulo 2^64).
bool args(const v8::FunctionCallbackInfo<v8::Value>& info, ArgOptions opts, std::span<const uint8_t>& bytes,
          uint64_t& poly, bool* bigPoly = nullptr) {
  v8::Isolate* iso = info.GetIsolate();
  auto ctx = iso->GetCurrentContext();
  Runtime* rt = Runtime::From(iso);
  v8::Local<v8::Value> data = info.Length() > 0 ? info[0] : v8::Local<v8::Value>(v8::Undefined(iso));
  if (!IsBuffer(iso, ctx, data)) {
    rt->Interrupt(fmt::format("data 参数不是有效的 Buffer 对象, {}", ToText(iso, ctx, data)));
    return false;
  }
  if (opts.withPoly) {
    if (info.Length() < 2 || !IsValid(info[1])) {
      rt->Interrupt("无效的二项式");
      return false;
    }
    if (info[1]->IsBigInt()) {
      poly = info[1].As<v8::BigInt>()->Uint64Value();
      if (bigPoly) *bigPoly = true;
      BytesResult b = BufferToBytes(iso, ctx, data);
      bytes = b.err ? std::span<const uint8_t>() : b.bytes;
      return true;
    }
    v8::TryCatch tc(iso);
    double d = info[1]->NumberValue(ctx).FromMaybe(std::nan(""));
    if (std::isnan(d)) {
      rt->Interrupt("无效的二项式");
      return false;
    }
    poly = polyBits(d);
  }
  BytesResult b = BufferToBytes(iso, ctx, data);
  bytes = b.err ? std::span<const uint8_t>() : b.bytes;
  return true;
}

// Host callbacks must not let C++ exceptions reach V8.
template <void (*F)(const v8::FunctionCallbackInfo<v8::Value>&)>
void guarded(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // F is a template argument, so each instantiation is a plain function that V8 can take as a
  // callback.
  try {
    F(info);
  } catch (const std::exception& ex) {
    info.GetIsolate()->ThrowException(v8::Exception::Error(Str(info.GetIsolate(), ex.what())));
  }
}

// The pointer does not own the caches; it is good for as long as the runtime holds what AttachCrc
// gave it.
CrcCaches* caches(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<CrcCaches*>(info.Data().As<v8::External>()->Value());
}

void checksum16(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const uint8_t> bytes;
  uint64_t poly = 0;
  if (!args(info, {.withPoly = true}, bytes, poly)) return;
  // Only the low 16 bits choose the table, so 0x1A001 and 0xA001 share one.
  const auto& tab = caches(info)->crc16.computeIfAbsent(uint16_t(poly));
  // No final inversion, unlike the wider two: with polynomial 0xA001 the result equals
  // checksumModbus.
  info.GetReturnValue().Set(double(update<uint16_t>(tab, 0xFFFF, bytes)));
}

void checksum32(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const uint8_t> bytes;
  uint64_t poly = 0;
  if (!args(info, {.withPoly = true}, bytes, poly)) return;
  const auto& tab = caches(info)->crc32.computeIfAbsent(uint32_t(poly));
  // Starting from all ones and inverting at the end makes empty data give 0. Polynomial 0xEDB88320
  // yields the common CRC-32.
  info.GetReturnValue().Set(double(update<uint32_t>(tab, 0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu));
}

// A number polynomial gives a number (results above 2^53 lose their low bits); a BigInt one, which
// can hold every 64-bit polynomial exactly, gives a BigInt with all 64 bits.
void checksum64(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const uint8_t> bytes;
  uint64_t poly = 0;
  bool big = false;
  if (!args(info, {.withPoly = true}, bytes, poly, &big)) return;
  const auto& tab = caches(info)->crc64.computeIfAbsent(poly);
  const uint64_t sum = update<uint64_t>(tab, ~uint64_t(0), bytes) ^ ~uint64_t(0);
  if (big)
    info.GetReturnValue().Set(v8::BigInt::NewFromUnsigned(info.GetIsolate(), sum));
  else
    info.GetReturnValue().Set(double(sum));
}

void checksumModbus(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::span<const uint8_t> bytes;
  uint64_t poly = 0;
  if (!args(info, {.withPoly = false}, bytes, poly)) return;
  info.GetReturnValue().Set(double(update<uint16_t>(crcModbusTab, 0xFFFF, bytes)));
}

}  // namespace

common::Error AttachCrc(Runtime& rt) {
  v8::Isolate* iso = rt.isolate();
  auto ctx = rt.context();
  v8::TryCatch tc(iso);
  auto obj = v8::Object::New(iso);
  if (!rt.Set("crc", obj)) return common::Errorf("添加脚本执行器内置函数 crc 失败, {}", FormatException(iso, ctx, tc));
  auto c = std::make_shared<CrcCaches>();
  // The raw pointer must be read before the move below empties c. The External keeps nothing
  // alive, so the runtime takes over the ownership.
  auto data = v8::External::New(iso, c.get());
  rt.KeepCrcCaches(std::move(c));
  struct F {
    const char* name;
    v8::FunctionCallback cb;
  };
  static const F fns[] = {{"checksum16", guarded<checksum16>},
                          {"checksum32", guarded<checksum32>},
                          {"checksum64", guarded<checksum64>},
                          {"checksumModbus", guarded<checksumModbus>}};
  for (const F& f : fns) {
    v8::Local<v8::Function> fn;
    if (!v8::Function::New(ctx, f.cb, data).ToLocal(&fn) || !obj->Set(ctx, Str(iso, f.name), fn).FromMaybe(false))
      return common::Errorf("添加脚本执行器内置函数 crc.{} 失败, {}", f.name, FormatException(iso, ctx, tc));
    fn->SetName(Str(iso, f.name));
  }
  return {};
}

}  // namespace scriptlib
