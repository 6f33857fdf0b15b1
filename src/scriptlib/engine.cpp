// Process-wide V8 set-up and the runtime factory: the platform, the package files, the startup
// snapshot every runtime is made from (made here or read from the file the build wrote), how each
// isolate is made, the lazy packages' loading, and GetVm, which makes a runtime with every global.
// The built-ins are in builtins.cpp, a runtime's call control in runtime.cpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include <libplatform/libplatform.h>

#include "logger/logger.h"
#include "scriptlib/internal/runtime.h"
#include "scriptlib/script_vm.h"

namespace scriptlib {

namespace {

// The preloaded packages in the order their globals appear, then the module behind `util` and console
// formatting. All but Buffer (which the driver uses to hand frames over) are loaded into a runtime on
// first use: until then their globals are lazy data properties, which V8 turns into plain data
// properties holding the package when first read, so a runtime pays only for what it uses. `util` has
// no global: `require('util')` and the first console output load it.
struct PackageFile {
  const char* file;
  const char* global;  // the global the package's bundle declares (`var <global>`), or nullptr
  const char* alias;   // a second global for the same package, set after the packages, or nullptr
  bool lazy;
};
constexpr PackageFile kPackageFiles[] = {
    {"bcd.js", "bcd", nullptr, true},
    {"buffer.js", "Buffer", nullptr, false},
    {"lodash.js", "lodash", "_", true},
    {"crypto-js.js", "cryptoJs", "CryptoJS", true},
    {"moment.js", "moment", nullptr, true},
    {"xml-js.js", "xmlJs", nullptr, true},
    {"formulajs.js", "formulajsformulajs", "formulajs", true},
    {"iconv-lite.js", "iconvLite", "iconv", true},
    {"util.js", nullptr, nullptr, true},
};
constexpr size_t kPackageCount = std::size(kPackageFiles);
constexpr size_t kUtilPackage = kPackageCount - 1;
static_assert(std::string_view(kPackageFiles[kUtilPackage].file) == "util.js");

// The set-up script (beside the packages), run after the eager packages when the snapshot is made.
constexpr const char* kSetupFile = "setup.js";

// Snapshot data slots of the default context, by the names of the values the set-up script returns.
enum DataSlot : size_t { kUtil = 0, kConsole, kMakeState, kNoop, kSetLimit, kInstantiate, kObjectKeys, kSlots };
constexpr const char* kSlotNames[] = {"util", "console", "makeState", "noop", "setLimit", "instantiate", "objectKeys"};
static_assert(std::size(kSlotNames) == kSlots, "a name for every data slot");

// A read-only mapping of a whole file. Package sources and the snapshot stay in the page cache,
// shared by every driver process on the machine, instead of being copied into each one's heap.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (size_ > 0) munmap(const_cast<char*>(data_), size_);
  }

  // Maps `path`; on failure returns errno.
  int map(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (st.st_size > 0) {
      void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        err = errno;
      } else {
        data_ = static_cast<const char*>(p);
        size_ = size_t(st.st_size);
      }
    }
    ::close(fd);
    return err;
  }

  std::string_view view() const { return {data_ ? data_ : "", size_}; }

  // Lets go of the pages read so far; they come back from the page cache when touched again.
  void release() const {
    if (size_ > 0) madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Package sources stay mapped and back the scripts' source strings in every runtime.
class SourceResource : public v8::String::ExternalOneByteStringResource {
 public:
  explicit SourceResource(std::string_view s) : s_(s) {}
  const char* data() const override { return s_.data(); }
  size_t length() const override { return s_.size(); }

 protected:
  void Dispose() override {}

 private:
  std::string_view s_;
};

struct Package {
  std::string path;
  MappedFile file;
  std::string_view source;                   // the file's text
  std::unique_ptr<SourceResource> resource;  // set when the source is one-byte text
  // Lazy packages: the code cache of the package's function, made by the first runtime that loads it.
  std::mutex cacheMu;
  std::shared_ptr<const std::vector<uint8_t>> codeCache;
};

// ArrayBuffer memory of one runtime (Buffers, typed arrays), which lies outside the V8 heap and its
// limit: refused past the runtime's budget, so that a script asking for more gets V8's RangeError
// ("Array buffer allocation failed") instead of taking the process's memory. V8 frees buffers from
// its background threads too, hence the atomic count.
class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BudgetAllocator(size_t budget) : budget_(budget) {}

  void* Allocate(size_t length) override {
    if (!take(length)) return nullptr;
    void* p = std::calloc(length, 1);
    if (!p) used_.fetch_sub(length, std::memory_order_relaxed);
    return p;
  }
  void* AllocateUninitialized(size_t length) override {
    if (!take(length)) return nullptr;
    void* p = std::malloc(length);
    if (!p) used_.fetch_sub(length, std::memory_order_relaxed);
    return p;
  }
  void Free(void* data, size_t length) override {
    std::free(data);
    used_.fetch_sub(length, std::memory_order_relaxed);
  }

 private:
  bool take(size_t length) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (length > budget_ - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + length, std::memory_order_relaxed));
    return true;
  }

  const size_t budget_;
  std::atomic<size_t> used_{0};
};

struct Engine {
  std::string flags;    // V8 flags in force
  MappedFile blobFile;  // backs `blob` when it was read from a file
  std::unique_ptr<v8::Platform> platform;
  std::vector<std::unique_ptr<Package>> packages;
  std::unique_ptr<Package> setup;  // the set-up script
  // The external-reference table (null-terminated) and the names of its entries, in the same order.
  std::vector<intptr_t> refs;
  std::vector<std::string> refNames;
  v8::StartupData blob{nullptr, 0};
  std::string packageError;  // a package that threw while the snapshot was made
  size_t heapLimit = 0;
  bool ready = false;
};

Engine& engine() {
  static Engine* e = new Engine();  // lives until process exit, never destroyed
  return *e;
}
std::mutex initMu;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] + 32);
  return s;
}

// The package files and the snapshot live in share/wsdriver/packages beside the binary's bin folder,
// in the build tree and in an installed tree alike, so an installed tree can be moved as a whole.
// WSDRIVER_SCRIPT_PACKAGES names another folder.
std::string packagesDir(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("WSDRIVER_SCRIPT_PACKAGES"); env && *env) return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "packages";
  return (exe.parent_path().parent_path() / "share" / "wsdriver" / "packages").string();
}

// Maps the file `name` in `dir`.
common::Error readSource(const std::string& dir, const char* name, std::unique_ptr<Package>& out) {
  auto p = std::make_unique<Package>();
  p->path = (std::filesystem::path(dir) / name).string();
  if (int err = p->file.map(p->path)) {
    return common::Errorf("read {} err,open {}: {}", p->path, p->path, lowerFirst(std::strerror(err)));
  }
  p->source = p->file.view();
  bool oneByte = std::all_of(p->source.begin(), p->source.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (oneByte) p->resource = std::make_unique<SourceResource>(p->source);
  out = std::move(p);
  return {};
}

common::Error readPackages(Engine& e, const std::string& dir) {
  std::vector<std::unique_ptr<Package>> pkgs(kPackageCount);
  for (size_t i = 0; i < kPackageCount; i++)
    if (auto err = readSource(dir, kPackageFiles[i].file, pkgs[i])) return err;
  std::unique_ptr<Package> setup;
  if (auto err = readSource(dir, kSetupFile, setup)) return err;
  e.packages = std::move(pkgs);
  e.setup = std::move(setup);
  return {};
}

v8::Local<v8::String> sourceString(v8::Isolate* iso, const Package& p) {
  if (p.resource) return v8::String::NewExternalOneByte(iso, p.resource.get()).ToLocalChecked();
  return v8::String::NewFromUtf8(iso, p.source.data(), v8::NewStringType::kNormal, int(p.source.size()))
      .ToLocalChecked();
}

// Compiles a lazy package's bundle as the body of function (global, self, window, globalThis,
// require), from `cache` when given.
v8::MaybeLocal<v8::Function> compilePackage(v8::Isolate* iso, v8::Local<v8::Context> ctx, const Package& p,
                                            v8::ScriptCompiler::CachedData* cache, bool* rejected = nullptr) {
  v8::ScriptOrigin origin(iso, Str(iso, p.path));
  v8::ScriptCompiler::Source src(sourceString(iso, p), origin, cache);
  v8::Local<v8::String> params[] = {Str(iso, "global"), Str(iso, "self"), Str(iso, "window"), Str(iso, "globalThis"),
                                    Str(iso, "require")};
  auto fn = v8::ScriptCompiler::CompileFunction(
      ctx, &src, std::size(params), params, 0, nullptr,
      cache ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions);
  if (rejected) *rejected = cache && src.GetCachedData() && src.GetCachedData()->rejected;
  return fn;
}

// The external-reference table: host callbacks kept in the snapshot, then the package sources.
// A snapshot refers to these by their index: the header names them, so that a snapshot made with
// another table is refused instead of calling the wrong function.
void buildRefs(Engine& e) {
  e.refs.clear();
  e.refNames.clear();
  auto add = [&](std::string name, intptr_t ref) {
    e.refNames.push_back(std::move(name));
    e.refs.push_back(ref);
  };
  add("ConsoleWrite", reinterpret_cast<intptr_t>(&detail::ConsoleWrite));
  add("GetRandomValues", reinterpret_cast<intptr_t>(&detail::GetRandomValues));
  add("HeapExceeded", reinterpret_cast<intptr_t>(&detail::HeapExceeded));
  add("Utf8Text", reinterpret_cast<intptr_t>(&detail::Utf8Text));
  add("LazyPackage", reinterpret_cast<intptr_t>(&detail::LazyPackage));
  add("UtilPackage", reinterpret_cast<intptr_t>(&detail::UtilPackage));
  for (size_t i = 0; i < e.packages.size(); i++)
    if (e.packages[i]->resource)
      add(std::string("source ") + kPackageFiles[i].file, reinterpret_cast<intptr_t>(e.packages[i]->resource.get()));
  e.refs.push_back(0);
}

// Takes the set-up script's result into the snapshot's data slots: an object whose own keys are the
// slot names. Returns the error that makes the snapshot unusable, or an empty text.
std::string addDataSlots(v8::SnapshotCreator& creator, v8::Local<v8::Context> ctx, v8::Local<v8::Value> result,
                         const std::string& setupPath) {
  v8::Isolate* iso = ctx->GetIsolate();
  std::vector<std::string> got;
  v8::Local<v8::Array> keys;
  if (result->IsObject() && !result->IsArray() && result.As<v8::Object>()->GetOwnPropertyNames(ctx).ToLocal(&keys))
    for (uint32_t i = 0; i < keys->Length(); i++) got.push_back(ToUtf8(iso, keys->Get(ctx, i).ToLocalChecked()));
  std::vector<std::string> want(std::begin(kSlotNames), std::end(kSlotNames));
  std::vector<std::string> sortedGot = got, sortedWant = want;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  if (keys.IsEmpty() || sortedGot != sortedWant)
    return fmt::format("the set-up script {} returned {}, not an object of the data slots {{{}}}", setupPath,
                       keys.IsEmpty() ? ToText(iso, ctx, result) : "{" + fmt::format("{}", fmt::join(got, ", ")) + "}",
                       fmt::join(want, ", "));
  auto obj = result.As<v8::Object>();
  for (size_t i = 0; i < kSlots; i++) {
    size_t idx = creator.AddData(ctx, obj->Get(ctx, Str(iso, kSlotNames[i])).ToLocalChecked());
    if (idx != i) return "snapshot data slots out of order";
  }
  return {};
}

// Compiles the packages into a fresh context, runs them and the set-up script, and serialises the
// result into `e.blob`. A package or set-up script that throws leaves its error in `e.packageError`
// (every runtime then fails with it); the returned error is for a script that does not compile or a
// snapshot that could not be made.
common::Error makeSnapshot(Engine& e) {
  buildRefs(e);

  v8::SnapshotCreator creator(e.refs.data());
  v8::Isolate* iso = creator.GetIsolate();
  {
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    v8::Local<v8::Object> global = ctx->Global();

    // crypto-js looks for crypto.getRandomValues when its bundle runs.
    v8::Local<v8::Object> crypto = v8::Object::New(iso);
    auto rnd = v8::FunctionTemplate::New(iso, detail::GetRandomValues)->GetFunction(ctx).ToLocalChecked();
    rnd->SetName(Str(iso, "getRandomValues"));
    Ignore(crypto->Set(ctx, Str(iso, "getRandomValues"), rnd));
    Ignore(global->Set(ctx, Str(iso, "crypto"), crypto));

    // The globals of lazy packages, in their places among the others.
    auto defineLazy = [&](size_t index, const char* name, v8::PropertyAttribute attrs) {
      Ignore(global->SetLazyDataProperty(ctx, Str(iso, name), detail::LazyPackage, v8::Integer::New(iso, int(index)),
                                         attrs));
    };
    // Lazy packages are compiled and run once here too, in a context of their own that the snapshot
    // leaves out, so that a broken bundle fails every runtime from the start as an eager one does.
    v8::Local<v8::Context> scratch = v8::Context::New(iso);
    std::vector<v8::Local<v8::Script>> programs(e.packages.size());
    std::vector<v8::Local<v8::Function>> lazyFns(e.packages.size());
    for (size_t i = 0; i < e.packages.size(); i++) {
      auto& p = e.packages[i];
      v8::Local<v8::Context> in = kPackageFiles[i].lazy ? scratch : ctx;
      v8::Context::Scope scope(in);
      v8::TryCatch tc(iso);
      bool ok;
      if (kPackageFiles[i].lazy) {
        ok = compilePackage(iso, in, *p, nullptr).ToLocal(&lazyFns[i]);
      } else {
        v8::ScriptOrigin origin(iso, Str(iso, p->path));
        v8::ScriptCompiler::Source src(sourceString(iso, *p), origin);
        ok = v8::ScriptCompiler::Compile(in, &src).ToLocal(&programs[i]);
      }
      if (!ok) return common::Errorf("compile {} err,{}", p->path, FormatException(iso, in, tc));
    }
    for (size_t i = 0; i < e.packages.size() && e.packageError.empty(); i++) {
      if (kPackageFiles[i].lazy) {
        // Its global comes where the package would have run (a `var` of a script: not deletable).
        if (kPackageFiles[i].global) defineLazy(i, kPackageFiles[i].global, v8::DontDelete);
        v8::Context::Scope scope(scratch);
        v8::TryCatch tc(iso);
        v8::Local<v8::Value> args[] = {scratch->Global(), v8::Undefined(iso), v8::Undefined(iso), v8::Object::New(iso),
                                       v8::Undefined(iso)};
        if (lazyFns[i]->Call(scratch, scratch->Global(), 5, args).IsEmpty())
          e.packageError = FormatException(iso, scratch, tc);
        continue;
      }
      v8::TryCatch tc(iso);
      if (programs[i]->Run(ctx).IsEmpty()) e.packageError = FormatException(iso, ctx, tc);
    }
    if (e.packageError.empty()) {
      v8::TryCatch tc(iso);
      v8::Local<v8::Value> result;
      // Compiled without a name: the positions of errors thrown in its functions read "<anonymous>:line:column".
      v8::Local<v8::Script> setup;
      if (!v8::Script::Compile(ctx, Str(iso, e.setup->source), nullptr).ToLocal(&setup))
        return common::Errorf("compile {} err,{}", e.setup->path, FormatException(iso, ctx, tc));
      auto write = v8::FunctionTemplate::New(iso, detail::ConsoleWrite)->GetFunction(ctx).ToLocalChecked();
      auto exceeded = v8::FunctionTemplate::New(iso, detail::HeapExceeded, {}, {}, 0, v8::ConstructorBehavior::kThrow)
                          ->GetFunction(ctx)
                          .ToLocalChecked();
      auto utf8 = v8::FunctionTemplate::New(iso, detail::Utf8Text, {}, {}, 1, v8::ConstructorBehavior::kThrow)
                      ->GetFunction(ctx)
                      .ToLocalChecked();
      auto loadUtil = v8::FunctionTemplate::New(iso, detail::UtilPackage, {}, {}, 0, v8::ConstructorBehavior::kThrow)
                          ->GetFunction(ctx)
                          .ToLocalChecked();
      v8::Local<v8::Value> args[] = {global, write, exceeded, utf8, loadUtil};
      v8::Local<v8::Value> fn;
      if (!setup->Run(ctx).ToLocal(&fn) || !fn->IsFunction() ||
          !fn.As<v8::Function>()->Call(ctx, v8::Undefined(iso), int(std::size(args)), args).ToLocal(&result)) {
        e.packageError = tc.HasCaught() ? FormatException(iso, ctx, tc)
                                        : fmt::format("the set-up script {} is not a function", e.setup->path);
      } else if (e.packageError = addDataSlots(creator, ctx, result, e.setup->path); e.packageError.empty()) {
        // The aliases, as plain assignments would have made them.
        for (size_t k = 0; k < kPackageCount; k++)
          if (kPackageFiles[k].lazy && kPackageFiles[k].alias) defineLazy(k, kPackageFiles[k].alias, v8::None);
      }
    }
    creator.SetDefaultContext(ctx);
  }
  e.blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kClear);
  if (!e.blob.data || e.blob.raw_size <= 0) return common::Error::New("create script snapshot failed");
  return {};
}

// ---- snapshot file made by the build ----
//
// V8 checks little of a blob before using it, so the file starts with a header naming everything the
// blob depends on: V8's version, the libnode binary, the flags, the external-reference table, the
// package list, the data slots and the sources. A file whose header differs is not used: the process
// makes the blob itself and says why in one log line.

constexpr std::string_view kSnapshotMagic = "WSDRIVER-SCRIPT-SNAPSHOT ";
constexpr std::string_view kSnapshotFormat = "2";

uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

std::string libnodeIdentity() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&v8::V8::GetVersion), &info) || !info.dli_fname) return "unknown";
  struct stat st {};
  if (stat(info.dli_fname, &st) != 0) return info.dli_fname;
  return fmt::format("{} {} {}", std::filesystem::path(info.dli_fname).filename().string(), st.st_size, st.st_mtime);
}

// The header's fields after its first line, in order: name, value and what the name means in a log line.
struct HeaderField {
  const char* name;
  const char* meaning;
  std::string value;
};

std::vector<HeaderField> snapshotFields(const Engine& e) {
  uint64_t refs = kFnvBasis;
  for (auto& name : e.refNames) refs = fnv1a(fnv1a(refs, name), "\n");
  uint64_t packages = kFnvBasis;
  for (const PackageFile& f : kPackageFiles)
    packages = fnv1a(packages,
                     fmt::format("{} {} {} {}\n", f.file, f.global ? f.global : "-", f.alias ? f.alias : "-", f.lazy));
  uint64_t slots = kFnvBasis;
  for (const char* name : kSlotNames) slots = fnv1a(fnv1a(slots, name), "\n");
  uint64_t sources = kFnvBasis;
  for (auto& p : e.packages) {
    sources = fnv1a(sources, p->path.substr(p->path.find_last_of('/') + 1));
    sources = fnv1a(sources, p->source);
    sources = fnv1a(sources, p->resource ? "1" : "0");
  }
  if (e.setup) sources = fnv1a(sources, e.setup->source);
  return {
      {"v8", "V8 version", v8::V8::GetVersion()},
      {"libnode", "libnode binary", libnodeIdentity()},
      {"flags", "V8 flags", e.flags},
      {"refs", "external references", fmt::format("{} {:016x}", e.refNames.size(), refs)},
      {"packages", "package list", fmt::format("{} {:016x}", kPackageCount, packages)},
      {"slots", "data slots", fmt::format("{} {:016x}", kSlots, slots)},
      {"sources", "package or set-up sources", fmt::format("{:016x}", sources)},
  };
}

std::string snapshotHeader(const Engine& e) {
  std::string h = fmt::format("{}{}\n", kSnapshotMagic, kSnapshotFormat);
  for (const auto& f : snapshotFields(e)) h += fmt::format("{} {}\n", f.name, f.value);
  return h + "\n";
}

// Why the header at the start of `file` does not fit this process (empty when it does).
std::string headerMismatch(const Engine& e, std::string_view file) {
  size_t end = file.find("\n\n");
  if (!file.starts_with(kSnapshotMagic) || end == std::string_view::npos) return "not a script snapshot file";
  std::string_view header = file.substr(0, end + 1);
  auto line = [&](std::string_view name) -> std::optional<std::string_view> {
    for (size_t at = header.find('\n') + 1; at < header.size();) {
      size_t eol = header.find('\n', at);
      std::string_view l = header.substr(at, eol - at);
      if (l.size() > name.size() && l.starts_with(name) && l[name.size()] == ' ') return l.substr(name.size() + 1);
      at = eol + 1;
    }
    return std::nullopt;
  };
  std::string_view format = header.substr(kSnapshotMagic.size(), header.find('\n') - kSnapshotMagic.size());
  if (format != kSnapshotFormat)
    return fmt::format("snapshot format {}, this process reads format {}", format, kSnapshotFormat);
  for (const auto& f : snapshotFields(e)) {
    auto got = line(f.name);
    if (!got) return fmt::format("its header has no {}", f.meaning);
    if (*got != f.value) return fmt::format("other {}: snapshot [{}], this process [{}]", f.meaning, *got, f.value);
  }
  return {};
}

// Uses `path` as the blob when its header matches this process; otherwise returns why not.
std::string loadSnapshotFile(Engine& e, const std::string& path) {
  buildRefs(e);
  if (int err = e.blobFile.map(path)) return lowerFirst(std::strerror(err));
  std::string_view file = e.blobFile.view();
  if (auto why = headerMismatch(e, file); !why.empty()) return why;
  size_t start = file.find("\n\n") + 2;
  if (file.size() <= start) return "the snapshot is empty";
  e.blob.data = file.data() + start;
  e.blob.raw_size = int(file.size() - start);
  return {};
}

// The package texts were read whole for the snapshot check (and perhaps compiled); afterwards V8
// reads them only to compile a function on its first call, so their pages need not stay resident.
void releasePackagePages(const Engine& e) {
  for (const auto& p : e.packages) p->file.release();
  if (e.setup) e.setup->file.release();
}

size_t heapLimitSetting() {
  size_t mb = 128;
  if (const char* env = std::getenv("WSDRIVER_SCRIPT_HEAP_MB"); env && std::atoi(env) > 0) mb = size_t(std::atoi(env));
  return mb << 20;
}

void initV8(Engine& e) {
  // Heap limit per runtime; a runaway script fails its call at this size.
  e.heapLimit = heapLimitSetting();
  // The flags are part of the snapshot file's header: a file made with other flags is not used.
  // The scavenge task at a fifth of the young generation rather than four fifths: see callPlainScoped.
  std::string flags = "--no-verify-snapshot-checksum --scavenge-task-trigger=20";
  if (const char* env = std::getenv("WSDRIVER_V8_FLAGS"); env && *env) flags += std::string(" ") + env;
  v8::V8::SetFlagsFromString(flags.c_str(), flags.size());
  e.flags = flags;
  v8::V8::InitializeICU();
  e.platform = v8::platform::NewDefaultPlatform(1);
  v8::V8::InitializePlatform(e.platform.get());
  v8::V8::Initialize();
}

// How every isolate is made: from the snapshot, with the runtime's memory limits.
v8::Isolate::CreateParams isolateParams(Engine& e) {
  v8::Isolate::CreateParams params;
  params.snapshot_blob = &e.blob;
  params.external_references = e.refs.data();
  params.array_buffer_allocator_shared = std::make_shared<BudgetAllocator>(e.heapLimit);
  params.constraints.set_max_old_generation_size_in_bytes(e.heapLimit);
  params.constraints.set_max_young_generation_size_in_bytes(4u << 20);
  // The young generation starts at one page per semi-space (it is three semi-spaces) and grows with
  // use: most runtimes allocate little, and every page made costs its set-up and first touch.
  params.constraints.set_initial_young_generation_size_in_bytes(3 * 256u << 10);
  return params;
}

// V8 places each isolate's code range near its builtins, and to find room there it reads the whole of
// /proc/self/maps, under a process-wide lock, for every new isolate, unless a code range of the same
// size has been freed before: then it offers that address instead. The file grows with every isolate
// (each adds about fifteen mappings), so at 100 tables that read was a fifth of a start's time.
// One isolate made and disposed at start-up, as every runtime's is made, leaves such a freed range
// behind for all later ones.
void leaveFreedCodeRange(Engine& e) { v8::Isolate::New(isolateParams(e))->Dispose(); }

}  // namespace

// ---- lazy packages ----

// Loads a lazy package into the runtime: its bundle compiled as a function (from the code cache the
// first runtime made), run by the snapshot's instantiate. The package stays with the runtime, so that
// a global and its alias hold the same object whichever is read first. Empty, with the exception
// pending, when the bundle fails.
v8::MaybeLocal<v8::Value> Runtime::loadPackage(size_t index) {
  v8::Isolate* iso = isolate_;
  Engine& e = engine();
  if (index >= packages_.size() || index >= e.packages.size()) return v8::Undefined(iso);
  if (!packages_[index].IsEmpty()) return packages_[index].Get(iso);
  Package& p = *e.packages[index];
  auto ctx = context();
  std::shared_ptr<const std::vector<uint8_t>> cache;
  {
    std::lock_guard lk(p.cacheMu);
    cache = p.codeCache;
  }
  v8::Local<v8::Function> fn;
  bool rejected = false;
  if (!compilePackage(iso, ctx, p,
                      cache ? new v8::ScriptCompiler::CachedData(cache->data(), int(cache->size())) : nullptr,
                      &rejected)
           .ToLocal(&fn))
    return {};
  const bool makeCache = !cache || rejected;
  v8::Local<v8::Value> arg = fn;
  v8::Local<v8::Value> pkg;
  if (!instantiate_.Get(iso)->Call(ctx, v8::Undefined(iso), 1, &arg).ToLocal(&pkg)) return {};
  packages_[index].Reset(iso, pkg);
  if (makeCache) {
    // After the run, so that the functions it compiled are in the cache too.
    std::unique_ptr<v8::ScriptCompiler::CachedData> data(v8::ScriptCompiler::CreateCodeCacheForFunction(fn));
    if (data && data->length > 0) {
      auto bytes = std::make_shared<const std::vector<uint8_t>>(data->data, data->data + data->length);
      std::lock_guard lk(p.cacheMu);
      p.codeCache = std::move(bytes);
    }
  }
  return pkg;
}

void detail::LazyPackage(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  Runtime* rt = Runtime::From(info.GetIsolate());
  v8::Local<v8::Value> pkg;
  if (rt && rt->loadPackage(size_t(info.Data().As<v8::Int32>()->Value())).ToLocal(&pkg)) info.GetReturnValue().Set(pkg);
}

void detail::UtilPackage(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Runtime* rt = Runtime::From(info.GetIsolate());
  v8::Local<v8::Value> pkg;
  if (rt && rt->loadPackage(kUtilPackage).ToLocal(&pkg)) info.GetReturnValue().Set(pkg);
}

size_t detail::PackageCount() { return kPackageCount; }

bool detail::IsLazyPackageGlobal(std::string_view name) {
  return std::any_of(std::begin(kPackageFiles), std::end(kPackageFiles), [&](const PackageFile& f) {
    return f.lazy && ((f.global && name == f.global) || (f.alias && name == f.alias));
  });
}

size_t detail::HeapLimit() { return engine().heapLimit; }

v8::Platform* detail::Platform() { return engine().platform.get(); }

// ---- process-wide set-up ----

common::Error detail::EnsureInit() {
  {
    std::lock_guard lk(initMu);
    if (engine().ready) return {};
  }
  return Init();
}

common::Error Init(const std::string& dir) {
  std::lock_guard lk(initMu);
  Engine& e = engine();
  if (e.ready) return {};
  if (!e.platform) initV8(e);
  std::string pdir = packagesDir(dir);
  if (auto err = readPackages(e, pdir)) return err;
  std::string snapshotPath = (std::filesystem::path(pdir) / "snapshot.bin").string();
  std::string unusable = loadSnapshotFile(e, snapshotPath);
  if (unusable.empty()) {
    releasePackagePages(e);
    leaveFreedCodeRange(e);  // (a snapshot made here has left one already)
    e.ready = true;
    return {};
  }
#ifdef WSDRIVER_SNAPSHOT_FILE
  logger::Warnf("script snapshot {} not used ({}): making it in this process instead", snapshotPath, unusable);
#endif
  if (auto err = makeSnapshot(e)) {
    e.packages.clear();
    return err;
  }
  releasePackagePages(e);
  e.ready = true;
  return {};
}

common::Error detail::WriteSnapshotFile(const std::string& dir, const std::string& out) {
  std::lock_guard lk(initMu);
  Engine& e = engine();
  if (!e.platform) initV8(e);
  if (auto err = readPackages(e, dir)) return err;
  if (auto err = makeSnapshot(e)) return err;
  if (!e.packageError.empty()) return common::Error::New(e.packageError);
  std::string header = snapshotHeader(e);
  std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(header.data(), std::streamsize(header.size()));
    f.write(e.blob.data, e.blob.raw_size);
    if (!f) return common::Errorf("write {} failed", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) return common::Errorf("rename {} failed: {}", tmp, ec.message());
  return {};
}

size_t ScriptMemoryLimit() {
  size_t limit = engine().heapLimit;
  return limit ? limit : heapLimitSetting();
}

size_t LargestMessage() { return ScriptMemoryLimit() / 8; }

size_t ConversionBudget() { return ScriptMemoryLimit(); }

// ---- the runtime factory ----

common::Result<std::unique_ptr<Runtime>> GetVm() {
  if (auto err = detail::EnsureInit()) return {nullptr, err};
  Engine& e = engine();
  std::unique_ptr<Runtime> rt(new Runtime());
  v8::Isolate::CreateParams params = isolateParams(e);
  v8::Isolate* iso = v8::Isolate::Allocate();
  rt->isolate_ = iso;
  iso->SetData(0, rt.get());
  v8::Isolate::Initialize(iso, params);

  v8::Locker locker(iso);
  v8::Isolate::Scope is(iso);
  v8::HandleScope hs(iso);
  iso->AddNearHeapLimitCallback(Runtime::nearHeapLimit, rt.get());
  v8::Local<v8::Context> ctx = v8::Context::New(iso);
  if (ctx.IsEmpty()) return {nullptr, common::Error::New("create script context failed")};
  rt->context_.Reset(iso, ctx);
  v8::Context::Scope cs(ctx);

  if (!e.packageError.empty()) return {nullptr, New400Response(kCodeRunPackage, "{}", e.packageError).AsError()};

  v8::Local<v8::Value> util, console, makeState, noop, setLimit, instantiate, objectKeys;
  if (!ctx->GetDataFromSnapshotOnce<v8::Value>(kUtil).ToLocal(&util) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kObjectKeys).ToLocal(&objectKeys) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kInstantiate).ToLocal(&instantiate) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kConsole).ToLocal(&console) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kMakeState).ToLocal(&makeState) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kNoop).ToLocal(&noop) ||
      !ctx->GetDataFromSnapshotOnce<v8::Value>(kSetLimit).ToLocal(&setLimit))
    return {nullptr, New400Response(kCodeRunPackage, "script snapshot data missing").AsError()};
  rt->utilFn_.Reset(iso, util.As<v8::Function>());
  rt->consoleObj_.Reset(iso, console.As<v8::Object>());
  rt->objectKeys_.Reset(iso, objectKeys.As<v8::Function>());
  rt->noop_.Reset(iso, noop.As<v8::Function>());
  rt->instantiate_.Reset(iso, instantiate.As<v8::Function>());
  rt->packages_.resize(kPackageCount);

  detail::InstallRequire(*rt, ctx);
  rt->Set("console", console);
  {
    // The guarded built-ins measure requests against this runtime's limit.
    v8::Local<v8::Value> limit = v8::Number::New(iso, double(e.heapLimit));
    auto r = rt->CallFunction(setLimit.As<v8::Function>(), v8::Undefined(iso), 1, &limit);
    if (r.err) return {nullptr, New400Response(kCodeRunPackage, "{}", r.err.Text()).AsError()};
  }

  {
    auto state = rt->CallFunction(makeState.As<v8::Function>(), v8::Undefined(iso), 0, nullptr);
    if (state.err) return {nullptr, New400Response(kCodeSetState, "{}", state.err.Text()).AsError()};
    if (!rt->Set("_state", state.value)) return {nullptr, New400Response(kCodeSetState, "set _state failed").AsError()};
  }

  detail::InstallApilib(*rt, ctx);
  if (auto err = SetVM(*rt, {})) return {nullptr, err};
  // A crc object that cannot be installed is ignored by design: the runtime is made all the same,
  // without that global (its error names the function that failed).
  (void)AttachCrc(*rt);
  return {std::move(rt), {}};
}

common::Result<std::unique_ptr<Runtime>> GetVmCallback(const std::function<common::Error(Runtime&)>& cb) {
  auto r = GetVm();
  if (r.err) return r;
  Runtime::Scope scope(*r.value);
  if (cb) {
    if (auto err = cb(*r.value)) return {nullptr, err};
  }
  return r;
}

}  // namespace scriptlib
