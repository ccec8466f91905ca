#include "lib/dock_reopen.hpp"

#import <AppKit/AppKit.h>
#include <objc/runtime.h>

#include <string>
#include <utility>

namespace norvel::lib {

namespace {

using ReopenImp = BOOL (*)(id, SEL, NSApplication*, BOOL);

// What AppKit's callback reaches: a plain C function has no other way to the
// program than a process-wide slot, set once at start-up.
struct ReopenHook {
  std::function<void(bool)> handler;
  ReopenImp original = nullptr;
};

ReopenHook& reopen_hook() {
  static ReopenHook hook;
  return hook;
}

BOOL handle_reopen(id self, SEL selector, NSApplication* application, BOOL has_visible) {
  auto& hook = reopen_hook();
  if (hook.handler) hook.handler(has_visible == YES);
  // The framework's own handling (if any) still runs; the program brings its
  // window forward itself, so AppKit is told not to.
  if (hook.original) hook.original(self, selector, application, has_visible);
  return NO;
}

}  // namespace

void on_dock_reopen(std::function<void(bool)> on_reopen) {
  reopen_hook().handler = std::move(on_reopen);
  id delegate = [NSApp delegate];
  if (!delegate) return;
  // Qt installs the application delegate; its class gets the method added,
  // or its existing one wrapped, once.
  SEL selector = @selector(applicationShouldHandleReopen:hasVisibleWindows:);
  Class cls = object_getClass(delegate);
  auto hook = reinterpret_cast<IMP>(&handle_reopen);
  Method existing = class_getInstanceMethod(cls, selector);
  if (existing) {
    if (method_getImplementation(existing) == hook) return;
    reopen_hook().original = reinterpret_cast<ReopenImp>(method_setImplementation(existing, hook));
  } else {
    // BOOL (id self, SEL _cmd, NSApplication*, BOOL)
    const std::string types = std::string(@encode(BOOL)) + "@:@" + @encode(BOOL);
    class_addMethod(cls, selector, hook, types.c_str());
  }
}

}  // namespace norvel::lib
