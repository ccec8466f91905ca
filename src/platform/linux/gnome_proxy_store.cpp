#include "platform/linux/gnome_proxy_store.hpp"

// The backend constructors (keyfile) are only declared with this set.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace norvel::platform::linux_desktop {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct SourceUnref {
  void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, SourceUnref>;

struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

AppError unavailable(const std::string& why) {
  return AppError::internal("GNOME proxy settings unavailable: " + why);
}

// A main context of its own, the calling thread's default while it lives.
// GSettings and the keyfile backend attach their change notices and file
// monitors to the thread's default context; with this one they neither
// land on the process's main context (which the Qt event loop runs on
// another thread) nor wait for a loop. What they queued runs before it goes.
class PrivateThreadContext {
 public:
  PrivateThreadContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  PrivateThreadContext(const PrivateThreadContext&) = delete;
  PrivateThreadContext& operator=(const PrivateThreadContext&) = delete;
  ~PrivateThreadContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

std::filesystem::path user_config_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) return config;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return std::filesystem::path(g_get_home_dir()) / ".config";
}

// GIO keeps one default backend per process, picked by GSETTINGS_BACKEND
// when it is first needed. Its keyfile backend (asked for, or GIO's fallback
// without dconf) notices other programs' changes only through a main loop,
// so each call opens that file itself and reads it as it is now. The memory
// backend keeps settings inside this program, where no other program reads
// them. Resolved before a call pushes its own context, so that a default
// backend created here belongs to the process's main context.
using SharedBackend = GObjectPtr<GSettingsBackend>;  // null: a keyfile of the call's own
Result<SharedBackend> process_backend() {
  const char* name = std::getenv("GSETTINGS_BACKEND");
  const std::string_view asked = name ? name : "";
  const auto in_memory = [] {
    return fail(unavailable("the memory settings backend keeps them inside this program"));
  };
  if (asked == "keyfile") return SharedBackend();
  if (asked == "memory") return in_memory();
  SharedBackend backend(g_settings_backend_get_default());
  const std::string_view type =
      g_type_name_from_instance(reinterpret_cast<GTypeInstance*>(backend.get()));
  if (type == "GMemorySettingsBackend") return in_memory();
  if (type == "GKeyfileSettingsBackend") return SharedBackend();
  return backend;
}

GObjectPtr<GSettingsBackend> own_keyfile_backend() {
  const auto file = user_config_dir() / "glib-2.0" / "settings" / "keyfile";
  return GObjectPtr<GSettingsBackend>(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
}

Result<SourcePtr> schema_source(const std::optional<std::filesystem::path>& schema_dir) {
  if (schema_dir) {
    GError* raw = nullptr;
    SourcePtr source(
        g_settings_schema_source_new_from_directory(schema_dir->c_str(), nullptr, TRUE, &raw));
    ErrorPtr error(raw);
    if (!source) return fail(unavailable(error ? error->message : "no schema source"));
    return source;
  }
  // Null when no schemas are installed at all; g_settings_new() would abort.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return fail(unavailable("no settings schemas are installed"));
  return SourcePtr(g_settings_schema_source_ref(source));
}

// The root schema and the protocols' child schemas with the keys used here;
// GIO aborts the process on a missing schema or key, so each is checked first.
Result<SchemaPtr> proxy_schema(GSettingsSchemaSource* source) {
  const auto not_installed = [] {
    return fail(unavailable(std::string("schema ") + kSchema + " is not installed"));
  };
  SchemaPtr root(g_settings_schema_source_lookup(source, kSchema, TRUE));
  if (!root || !g_settings_schema_has_key(root.get(), "mode")) return not_installed();
  StrvPtr children(g_settings_schema_list_children(root.get()));
  for (auto protocol : kProxyProtocols) {
    const std::string name(protocol);
    const std::string id = std::string(kSchema) + "." + name;
    SchemaPtr child(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
    if (!g_strv_contains(children.get(), name.c_str()) || !child ||
        !g_settings_schema_has_key(child.get(), "host") ||
        !g_settings_schema_has_key(child.get(), "port")) {
      return not_installed();
    }
  }
  return root;
}

// The proxy settings objects of one call. Declared first, the context is
// left last, after every object that attached something to it is gone.
class Session {
 public:
  enum class Mode { Read, OneChange };

  Status open(const std::optional<std::filesystem::path>& schema_dir, Mode mode,
              SharedBackend shared) {
    auto source = schema_source(schema_dir);
    if (!source) return fail(source.error());
    auto schema = proxy_schema(source->get());
    if (!schema) return fail(schema.error());
    default_backend_ = shared != nullptr;
    backend_ = default_backend_ ? std::move(shared) : own_keyfile_backend();
    root_.reset(g_settings_new_full(schema->get(), backend_.get(), nullptr));
    // Children made after this share the root's delayed backend, so one
    // apply writes all of them.
    if (mode == Mode::OneChange) g_settings_delay(root_.get());
    for (std::size_t i = 0; i < kProxyProtocols.size(); ++i) {
      const std::string name(kProxyProtocols[i]);
      protocols_[i].reset(g_settings_get_child(root_.get(), name.c_str()));
    }
    return {};
  }

  GSettings* root() const { return root_.get(); }
  GSettings* protocol(std::size_t index) const { return protocols_.at(index).get(); }
  bool default_backend() const { return default_backend_; }

 private:
  PrivateThreadContext context_;
  GObjectPtr<GSettingsBackend> backend_;
  GObjectPtr<GSettings> root_;
  std::array<GObjectPtr<GSettings>, kProxyProtocols.size()> protocols_;
  bool default_backend_ = false;
};

std::optional<std::size_t> protocol_index(std::string_view protocol) {
  for (std::size_t i = 0; i < kProxyProtocols.size(); ++i) {
    if (kProxyProtocols[i] == protocol) return i;
  }
  return std::nullopt;
}

AppError refused(std::string_view protocol, std::string_view key) {
  std::string where = kSchema;
  if (!protocol.empty()) where += "." + std::string(protocol);
  return AppError::internal("GNOME proxy settings refused " + where + " " + std::string(key));
}

}  // namespace

bool gnome_proxy_schema_installed() {
  auto source = schema_source(std::nullopt);
  return source && proxy_schema(source->get());
}

GnomeProxyStore::GnomeProxyStore(std::optional<std::filesystem::path> schema_dir)
    : schema_dir_(std::move(schema_dir)) {}

Result<GnomeProxySettings> GnomeProxyStore::read() const {
  auto backend = process_backend();
  if (!backend) return fail(backend.error());
  Session session;
  if (auto opened = session.open(schema_dir_, Session::Mode::Read, std::move(*backend)); !opened) {
    return fail(opened.error());
  }
  GnomeProxySettings settings;
  settings.mode = take_string(g_settings_get_string(session.root(), "mode"));
  for (std::size_t i = 0; i < kProxyProtocols.size(); ++i) {
    settings.protocols[i].host = take_string(g_settings_get_string(session.protocol(i), "host"));
    // The schema bounds the port to 0..65535.
    settings.protocols[i].port =
        static_cast<std::uint16_t>(g_settings_get_int(session.protocol(i), "port"));
  }
  return settings;
}

Status GnomeProxyStore::write(const GnomeProxyWrite& change) const {
  auto backend = process_backend();
  if (!backend) return fail(backend.error());
  Session session;
  if (auto opened = session.open(schema_dir_, Session::Mode::OneChange, std::move(*backend));
      !opened) {
    return fail(opened.error());
  }
  for (const auto& write : change.protocols) {
    auto index = protocol_index(write.protocol);
    if (!index)
      return fail(AppError::internal("unknown proxy protocol " + std::string(write.protocol)));
    GSettings* settings = session.protocol(*index);
    if (!write.endpoint) {
      g_settings_reset(settings, "host");
      g_settings_reset(settings, "port");
      continue;
    }
    if (!g_settings_set_string(settings, "host", write.endpoint->host.c_str())) {
      return fail(refused(write.protocol, "host"));
    }
    if (!g_settings_set_int(settings, "port", write.endpoint->port)) {
      return fail(refused(write.protocol, "port"));
    }
  }
  if (change.mode) {
    const std::string mode(*change.mode);
    if (!g_settings_set_string(session.root(), "mode", mode.c_str()))
      return fail(refused("", "mode"));
  }
  g_settings_apply(session.root());
  // The keyfile backend writes its file within the apply; the default
  // backend (dconf) only queues the change, and this waits until it is
  // committed or refused.
  if (session.default_backend()) g_settings_sync();
  return {};
}

}  // namespace norvel::platform::linux_desktop
