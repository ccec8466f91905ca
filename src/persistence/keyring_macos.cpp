// Generic passwords in the login keychain through Security.framework.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "persistence/keyring.hpp"

namespace norvel {

namespace {

// unique_ptr skips its deleter for null, which matters because CFRelease must not be given a null
// reference.
struct CfRelease {
  void operator()(CFTypeRef ref) const { CFRelease(ref); }
};
// Core Foundation references are already pointer types, so the pointer is stripped here and
// unique_ptr adds it back: get() on CfPtr<CFStringRef> returns a CFStringRef. Wrap only references
// this code owns, such as results of Create and Copy functions.
template <class T>
using CfPtr = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

// The length is passed along, so the view needs no terminating NUL. The result is null when the
// bytes are not valid UTF-8; callers have to check.
CfPtr<CFStringRef> cf_string(std::string_view text) {
  return CfPtr<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

std::string to_utf8(CFStringRef text) {
  if (text == nullptr) return {};
  CFIndex length = CFStringGetLength(text);
  // The length counts UTF-16 units, so this asks for the largest UTF-8 size they could need, plus
  // one byte for the NUL. The string is cut to its real length afterwards: "Hello" ends up as 5
  // bytes, however large the buffer was.
  CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The system's text for a status, with the number: "… (-25293)".
std::string status_text(OSStatus status) {
  // The system may have no text for a status and return null; to_utf8 turns that into an empty
  // string, and the fallback then gives, for example, "keychain error (-25293)".
  CfPtr<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  std::string text = to_utf8(message.get());
  if (text.empty()) text = "keychain error";
  return text + " (" + std::to_string(status) + ")";
}

SecretStoreError call_error(OSStatus status) {
  return {SecretStoreError::Stage::Call, status_text(status)};
}

// Stage Entry makes the keyring layer use its "keyring entry: " prefix instead of the operation's
// name, which marks a failure before the keychain was asked.
SecretStoreError entry_error() {
  return {SecretStoreError::Stage::Entry, "cannot build the keychain query"};
}

// class + service + account: the item's primary key.
CfPtr<CFMutableDictionaryRef> item_query(std::string_view service, std::string_view account) {
  auto s = cf_string(service);
  auto a = cf_string(account);
  if (!s || !a) return nullptr;
  // These callbacks make the dictionary retain its keys and values, so the service and account
  // strings stay alive in it after the local owners release theirs on return.
  CfPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!query) return nullptr;
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, s.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, a.get());
  return query;
}

// Each operation builds its query first and takes the lock just for the keychain calls, so a query
// that cannot be built fails without waiting behind another call.
class KeychainStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> read(std::string_view service,
                                                std::string_view account) override {
    auto query = item_query(service, account);
    if (!query) return unexpected(entry_error());
    // Asks for the secret's bytes; with the limit of one below, the result is a single data object
    // and not an array.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    std::lock_guard lock(mutex_);
    CFTypeRef result = nullptr;
    OSStatus status = SecItemCopyMatching(query.get(), &result);
    // Takes ownership before the status is looked at, so every return below releases the result.
    CfPtr<CFTypeRef> owned(result);
    if (status == errSecItemNotFound) return std::optional<std::string>();
    if (status != errSecSuccess) return unexpected(call_error(status));
    auto data = static_cast<CFDataRef>(result);
    // The item was found but carried no data: this reads as an empty value, which is different
    // from the empty optional for a missing item.
    if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) {
      return std::optional<std::string>(std::string());
    }
    // Copies by length, since the data has no terminating NUL and is released on return.
    return std::optional<std::string>(
        std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                    static_cast<std::size_t>(CFDataGetLength(data))));
  }

  // Update in place, add when missing: never delete and re-add.
  SecretResult<void> write(std::string_view service, std::string_view account,
                           std::string_view value) override {
    auto query = item_query(service, account);
    CfPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(value.data()),
                                       static_cast<CFIndex>(value.size())));
    CfPtr<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!query || !data || !update) return unexpected(entry_error());
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    std::lock_guard lock(mutex_);
    // The new value goes in a dictionary of its own, because the query here may only say which
    // item to match.
    OSStatus status = SecItemUpdate(query.get(), update.get());
    if (status == errSecItemNotFound) {
      // For adding, the same query becomes the full description of the new item, so the value
      // joins it. The lock is still held, so no other call on this store comes between the failed
      // update and the add.
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) return unexpected(call_error(status));
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    auto query = item_query(service, account);
    if (!query) return unexpected(entry_error());
    std::lock_guard lock(mutex_);
    OSStatus status = SecItemDelete(query.get());
    // A missing item is accepted, so removing twice succeeds both times.
    if (status != errSecSuccess && status != errSecItemNotFound) {
      return unexpected(call_error(status));
    }
    return {};
  }

 private:
  // Apple asks for keychain calls to be serialised.
  std::mutex mutex_;
};

}  // namespace

// Every call creates a new store with its own mutex; calls are serialised only among users of the
// same object, so share one.
std::shared_ptr<SecretStore> make_platform_secret_store() {
  return std::make_shared<KeychainStore>();
}

}  // namespace norvel

#endif  // __APPLE__
