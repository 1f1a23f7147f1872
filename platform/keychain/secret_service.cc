// The Keychain stand-in: generic passwords as Secret Service items in the
// default collection, through libsecret. Items are matched by our own schema
// and the two attributes "service" and "account". Nothing here ever unlocks
// or prompts: a locked item or collection answers "interaction not allowed",
// as the Keychain does for a process that may not show its dialog.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/keychain/keychain.h"
#include "platform/keychain/session_bus.h"

namespace keychain {

namespace {

const SecretSchema kSchema = {
    "com.olvenray.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Owners of the GLib values used below.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* v) : p(v) {}
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

struct ItemList {
  GList* items = nullptr;
  explicit ItemList(GList* l) : items(l) {}
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct HashTable {
  GHashTable* table;
  explicit HashTable(GHashTable* t) : table(t) {}
  ~HashTable() { g_hash_table_unref(table); }
};

Status FromError(const GError* e) {
  if (e == nullptr) return kInternalComponent;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return kInteractionNotAllowed;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return kItemNotFound;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS)) return kDuplicateItem;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return kUserCanceled;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
    return kAuthFailed;
  }
  return kInternalComponent;
}

// Runs op on each item until one fails. A locked item is never unlocked: it
// answers "interaction not allowed".
template <class Op>
Status EachItem(const ItemList& items, Op op) {
  for (GList* l = items.items; l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) return kInteractionNotAllowed;
    ErrorHolder err;
    if (!op(item, &err.error)) return FromError(err.error);
  }
  return kSuccess;
}

bool ValidText(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

class SecretServiceStore : public Store {
 public:
  Status Update(const Query& query, std::string_view value) override {
    std::lock_guard<std::mutex> lock(mu_);
    GList* found = nullptr;
    if (Status s = Search(query, false, found); s != kSuccess) return s;
    ItemList items(found);
    return EachItem(items, [&](SecretItem* item, GError** error) {
      SecretValue* v = NewValue(value);
      gboolean ok = secret_item_set_secret_sync(item, v, nullptr, error);
      secret_value_unref(v);
      return ok;
    });
  }

  Status Add(const Query& query, std::string_view value) override {
    std::lock_guard<std::mutex> lock(mu_);
    GList* found = nullptr;
    Status s = Search(query, false, found);
    ItemList items(found);
    if (s == kSuccess) return kDuplicateItem;
    if (s != kItemNotFound) return s;
    ErrorHolder err;
    Ref<SecretCollection> collection(nullptr);
    if (Status s = NewItemCollection(collection.p); s != kSuccess) return s;
    if (secret_collection_get_locked(collection.p)) return kInteractionNotAllowed;
    HashTable attributes(Attributes(query));
    const std::string label = query.service + " (" + query.account + ")";
    SecretValue* v = NewValue(value);
    Ref<SecretItem> item(secret_item_create_sync(collection.p, &kSchema, attributes.table, label.c_str(), v,
                                                 SECRET_ITEM_CREATE_NONE, nullptr, &err.error));
    secret_value_unref(v);
    if (item.p == nullptr) return FromError(err.error);
    return kSuccess;
  }

  Status Copy(const Query& query, std::optional<std::string>& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    value.reset();
    GList* found = nullptr;
    if (Status s = Search(query, true, found); s != kSuccess) return s;
    ItemList items(found);
    auto* item = SECRET_ITEM(items.items->data);
    if (secret_item_get_locked(item)) return kInteractionNotAllowed;
    SecretValue* v = secret_item_get_secret(item);
    if (v == nullptr) return kSuccess;  // success without data
    gsize length = 0;
    const gchar* data = secret_value_get(v, &length);
    value = std::string(data, length);
    secret_value_unref(v);
    return kSuccess;
  }

  Status Delete(const Query& query) override {
    std::lock_guard<std::mutex> lock(mu_);
    GList* found = nullptr;
    if (Status s = Search(query, false, found); s != kSuccess) return s;
    ItemList items(found);
    return EachItem(items, [](SecretItem* item, GError** error) {
      return secret_item_delete_sync(item, nullptr, error);
    });
  }

 private:
  static SecretValue* NewValue(std::string_view value) {
    return secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  }

  static GHashTable* Attributes(const Query& query) {
    return secret_attributes_build(&kSchema, "service", query.service.c_str(), "account", query.account.c_str(),
                                   nullptr);
  }

  // Connects on first use. libsecret opens the session bus as GLib finds it,
  // which without the bus address looks in the wrong place and then tries to
  // start a bus of its own; so the bus is found here and its address put in
  // the environment first, once, under this store's lock. Holds mu_.
  Status Connect() {
    if (service_ != nullptr) return kSuccess;
    const std::optional<std::string> address = SessionBusAddress();
    if (!address) return kNotAvailable;
    const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if ((named == nullptr || *named == '\0') && !g_setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), TRUE)) {
      return kNotAvailable;
    }
    ErrorHolder err;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
    return service_ != nullptr ? kSuccess : kNotAvailable;
  }

  // Where new items go: the default collection (a desktop session's login
  // keyring). A session whose keyring has none (a headless one started
  // without a login password) keeps them in its session collection, which
  // lives in the keyring daemon's memory until the session ends; making a
  // collection would need a password prompt. Holds mu_.
  Status NewItemCollection(SecretCollection*& collection) {
    for (const char* alias : {SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_SESSION}) {
      ErrorHolder err;
      collection = secret_collection_for_alias_sync(service_, alias, SECRET_COLLECTION_NONE, nullptr, &err.error);
      if (collection != nullptr) return kSuccess;
      if (err.error != nullptr) return FromError(err.error);
    }
    return kNoDefaultKeychain;
  }

  // The items of the query (at least one on kSuccess), locked ones
  // included and left locked. Holds mu_.
  Status Search(const Query& query, bool secrets, GList*& found) {
    found = nullptr;
    if (!ValidText(query.service) || !ValidText(query.account) ||
        query.service.find('\0') != std::string::npos || query.account.find('\0') != std::string::npos) {
      return kParam;
    }
    if (Status s = Connect(); s != kSuccess) return s;
    HashTable attributes(Attributes(query));
    ErrorHolder err;
    int flags = SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    found = secret_service_search_sync(service_, &kSchema, attributes.table, static_cast<SecretSearchFlags>(flags),
                                       nullptr, &err.error);
    if (err.error != nullptr) return FromError(err.error);
    return found != nullptr ? kSuccess : kItemNotFound;
  }

  std::mutex mu_;
  SecretService* service_ = nullptr;  // the process's shared service, kept
};

}  // namespace

std::shared_ptr<Store> UserKeychain() {
  static std::shared_ptr<Store> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace keychain
