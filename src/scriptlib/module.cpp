// `require`: the built-in modules console and util, and CommonJS module files resolved as Node.js does
// relative to the working directory (or the requiring module) and node_modules folders. Source text and
// code cache of module files are shared by all runtimes; module instances belong to one runtime.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "scriptlib/internal/runtime.h"

namespace scriptlib {

namespace {

namespace fs = std::filesystem;

// The runtimes of the process share one entry per path. json and source are filled before the
// entry enters the map and stay unchanged, so they are read without a lock; codeCache may be
// replaced later and needs mu.
struct ModuleFile {
  bool json = false;
  std::string source;  // wrapped module source, or the JSON text
  std::mutex mu;       // guards codeCache
  std::shared_ptr<const std::vector<uint8_t>> codeCache;
};

std::mutex cacheMu;
// Allocated once and not freed, so no destructor tears the map down at process exit while a thread
// may still be loading a module.
std::unordered_map<std::string, std::shared_ptr<ModuleFile>>& fileCache() {
  static auto* m = new std::unordered_map<std::string, std::shared_ptr<ModuleFile>>();
  return *m;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Extensions are appended, not swapped: "a.min" is tried as a.min, a.min.js and a.min.json.
std::optional<fs::path> loadAsFile(const fs::path& p) {
  if (isFile(p)) return p;
  for (const char* ext : {".js", ".json"}) {
    fs::path q = p;
    q += ext;
    if (isFile(q)) return q;
  }
  return std::nullopt;
}

std::optional<fs::path> loadIndex(const fs::path& p) {
  for (const char* name : {"index.js", "index.json"})
    if (isFile(p / name)) return p / name;
  return std::nullopt;
}

// With main set to "lib" this tries p/lib, p/lib.js, p/lib.json, then the index files in p/lib. A
// main that is absent, no string or leads nowhere ends at the index files of p itself.
std::optional<fs::path> loadAsDirectory(v8::Isolate* iso, v8::Local<v8::Context> ctx, const fs::path& p) {
  fs::path pkg = p / "package.json";
  if (isFile(pkg)) {
    std::ifstream in(pkg, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Swallows the exception of a malformed package.json, so the lookup goes on to the index
    // files.
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> parsed, main;
    if (v8::JSON::Parse(ctx, Str(iso, ss.str())).ToLocal(&parsed) && parsed->IsObject() &&
        parsed.As<v8::Object>()->Get(ctx, Str(iso, "main")).ToLocal(&main) && main->IsString()) {
      fs::path m = p / ToUtf8(iso, main);
      if (auto f = loadAsFile(m)) return f;
      if (auto f = loadIndex(m)) return f;
    }
  }
  return loadIndex(p);
}

// A bare id climbs the tree: "x" required from /app/lib is looked for in /app/lib/node_modules,
// /app/node_modules and /node_modules, and the nearest match wins.
std::optional<fs::path> resolve(v8::Isolate* iso, v8::Local<v8::Context> ctx, const std::string& id,
                                const fs::path& base) {
  if (id.starts_with("./") || id.starts_with("../") || id.starts_with("/") || id == "." || id == "..") {
    fs::path p = id.starts_with("/") ? fs::path(id) : base / id;
    if (auto f = loadAsFile(p)) return f;
    return loadAsDirectory(iso, ctx, p);
  }
  for (fs::path dir = base;; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      fs::path p = dir / "node_modules" / id;
      if (auto f = loadAsFile(p)) return f;
      if (auto f = loadAsDirectory(iso, ctx, p)) return f;
    }
    // Tested after the lookup, so the root's own node_modules is still tried. The root and an
    // empty path are their own parents, which ends the loop.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The shared cache entry of a module file (read once per process).
std::shared_ptr<ModuleFile> moduleFile(const std::string& path, std::string& err) {
  {
    std::lock_guard lk(cacheMu);
    auto it = fileCache().find(path);
    if (it != fileCache().end()) return it->second;
  }
  // Read outside the lock: two threads may both read the same file, but emplace below keeps the
  // first entry and hands it to both.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "read " + path + " failed";
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto f = std::make_shared<ModuleFile>();
  f->json = fs::path(path).extension() == ".json";
  if (f->json) {
    f->source = std::move(ss).str();
  } else {
    std::string body = std::move(ss).str();
    // Inside the wrapper a "#!" line is no longer at the start of the source and would be a syntax
    // error, so it becomes a line comment.
    if (body.starts_with("#!")) body.insert(0, "//");
    // The prefix adds no line break, so line numbers in errors match the file; the newline before
    // the brace keeps a trailing line comment from swallowing it.
    f->source = "(function (exports, require, module, __filename, __dirname) {" + body + "\n})";
  }
  std::lock_guard lk(cacheMu);
  return fileCache().emplace(path, std::move(f)).first->second;
}

void throwError(v8::Isolate* iso, const std::string& msg) { iso->ThrowException(v8::Exception::Error(Str(iso, msg))); }

// The directory travels as the function's data, which Require reads back as the base for relative
// ids.
v8::MaybeLocal<v8::Function> newRequire(v8::Local<v8::Context> ctx, const std::string& dir) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(ctx, detail::Require, Str(iso, dir), 1).ToLocal(&fn)) return {};
  fn->SetName(Str(iso, "require"));
  return fn;
}

// Loads (or finds) the module at `path` in this runtime and returns its exports.
v8::MaybeLocal<v8::Value> loadModule(Runtime& rt, v8::Local<v8::Context> ctx, const std::string& path) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::String> exportsKey = Str(iso, "exports");
  // This also finds a module whose body is still running, so a circular require gets the exports
  // filled in so far instead of recursing.
  if (auto found = rt.FindModule(path); !found.IsEmpty()) return found->Get(ctx, exportsKey);

  std::string err;
  auto file = moduleFile(path, err);
  if (!file) {
    throwError(iso, err);
    return {};
  }
  if (file->json) {
    v8::Local<v8::Value> v;
    if (!v8::JSON::Parse(ctx, Str(iso, file->source)).ToLocal(&v)) return {};
    auto module = v8::Object::New(iso);
    Ignore(module->Set(ctx, exportsKey, v));
    rt.KeepModule(path, module);
    return v;
  }

  // Holding a reference keeps the bytes alive while V8 reads them, even if another runtime
  // replaces codeCache meanwhile.
  std::shared_ptr<const std::vector<uint8_t>> cache;
  {
    std::lock_guard lk(file->mu);
    cache = file->codeCache;
  }
  v8::ScriptOrigin origin(iso, Str(iso, path));
  v8::ScriptCompiler::Source src(
      Str(iso, file->source), origin,
      cache ? new v8::ScriptCompiler::CachedData(cache->data(), int(cache->size())) : nullptr);
  v8::Local<v8::Script> script;
  if (!v8::ScriptCompiler::Compile(
           ctx, &src, cache ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions)
           .ToLocal(&script))
    return {};
  // V8 rejects a cache that does not fit its build, flags or the source; it then compiles normally
  // and a new cache is made below.
  bool makeCache = !cache || (src.GetCachedData() && src.GetCachedData()->rejected);
  v8::Local<v8::Value> wrapper;
  if (!script->Run(ctx).ToLocal(&wrapper) || !wrapper->IsFunction()) return {};

  auto module = v8::Object::New(iso);
  auto exports = v8::Object::New(iso);
  Ignore(module->Set(ctx, exportsKey, exports));
  Ignore(module->Set(ctx, Str(iso, "id"), Str(iso, path)));
  Ignore(module->Set(ctx, Str(iso, "filename"), Str(iso, path)));
  Ignore(module->Set(ctx, Str(iso, "loaded"), v8::False(iso)));
  // Must come before the body runs, or a circular require would load the module again.
  rt.KeepModule(path, module);

  std::string dir = fs::path(path).parent_path().string();
  v8::Local<v8::Function> req;
  if (!newRequire(ctx, dir).ToLocal(&req)) return {};
  v8::Local<v8::Value> args[] = {exports, req, module, Str(iso, path), Str(iso, dir)};
  if (wrapper.As<v8::Function>()->Call(ctx, exports, 5, args).IsEmpty()) {
    // Forgets the half-run module, so a later require runs it afresh rather than getting partial
    // exports.
    rt.DropModule(path);
    return {};
  }
  Ignore(module->Set(ctx, Str(iso, "loaded"), v8::True(iso)));
  if (makeCache) {
    // After the run, so the functions it compiled are in the cache too.
    std::unique_ptr<v8::ScriptCompiler::CachedData> data(
        v8::ScriptCompiler::CreateCodeCache(script->GetUnboundScript()));
    if (data && data->length > 0) {
      auto bytes = std::make_shared<const std::vector<uint8_t>>(data->data, data->data + data->length);
      std::lock_guard lk(file->mu);
      file->codeCache = std::move(bytes);
    }
  }
  // Read back from module because the body may have assigned a new module.exports.
  return module->Get(ctx, exportsKey);
}

}  // namespace

// C++ exceptions are turned into script errors here because they must not unwind through V8's
// frames.
void detail::Require(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  try {
    auto ctx = iso->GetCurrentContext();
    Runtime* rt = Runtime::From(iso);
    if (info.Length() < 1 || !info[0]->IsString()) {
      throwError(iso, "require: the module name must be a string");
      return;
    }
    std::string id = ToUtf8(iso, info[0]);
    // The prefix is dropped just for the built-in check; resolve gets the id as written.
    std::string name = id.starts_with("node:") ? id.substr(5) : id;
    if (name == "console") {
      info.GetReturnValue().Set(rt->console());
      return;
    }
    if (name == "util") {
      v8::Local<v8::Value> util;
      if (rt->util().ToLocal(&util)) info.GetReturnValue().Set(util);
      return;
    }
    fs::path base;
    // A module's own require carries its directory; the global one carries undefined and uses the
    // working directory at the time of the call.
    if (info.Data()->IsString()) {
      base = ToUtf8(iso, info.Data());
    } else {
      std::error_code ec;
      base = fs::current_path(ec);
    }
    auto path = resolve(iso, ctx, id, base);
    if (!path) {
      throwError(iso, "Cannot find module '" + id + "'");
      return;
    }
    std::error_code ec;
    // Makes different spellings and symlinks of one file share a single module instance and cache
    // entry.
    fs::path canon = fs::weakly_canonical(*path, ec);
    v8::Local<v8::Value> exports;
    if (loadModule(*rt, ctx, (ec ? *path : canon).string()).ToLocal(&exports)) info.GetReturnValue().Set(exports);
  } catch (const std::exception& ex) {
    throwError(iso, ex.what());
  }
}

// Gives an empty handle for an unknown path; the caller needs an open handle scope.
v8::Local<v8::Object> Runtime::FindModule(const std::string& path) const {
  auto it = modules_.find(path);
  return it == modules_.end() ? v8::Local<v8::Object>() : it->second.Get(isolate_);
}

void Runtime::KeepModule(const std::string& path, v8::Local<v8::Object> module) {
  modules_[path].Reset(isolate_, module);
}

void Runtime::DropModule(const std::string& path) { modules_.erase(path); }

void detail::InstallRequire(Runtime& rt, v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(ctx, detail::Require, v8::Undefined(iso), 1).ToLocal(&fn)) return;
  fn->SetName(Str(iso, "require"));
  rt.Set("require", fn);
}

}  // namespace scriptlib
