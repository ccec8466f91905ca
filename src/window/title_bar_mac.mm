#include "window/title_bar.hpp"

#import <AppKit/AppKit.h>

namespace norvel::window {

namespace {

constexpr CGFloat kButtonInset = 14.0;

// AppKit lays the title bar out again on every resize and after full screen,
// so the buttons are put back each time.
void place_buttons(NSWindow* window) {
  NSButton* close = [window standardWindowButton:NSWindowCloseButton];
  NSButton* minimise = [window standardWindowButton:NSWindowMiniaturizeButton];
  NSView* bar = close.superview;
  NSView* container = bar.superview;
  if (!close || !bar || !container) return;
  const CGFloat button_height = NSHeight(close.frame);
  const CGFloat bar_height = button_height + 2 * kButtonInset;
  NSRect container_frame = container.frame;
  container_frame.size.height = bar_height;
  container_frame.origin.y = NSHeight(window.frame) - bar_height;
  container.frame = container_frame;
  bar.frame = NSMakeRect(0, 0, NSWidth(container_frame), bar_height);

  CGFloat spacing = minimise ? NSMinX(minimise.frame) - NSMinX(close.frame) : 20.0;
  if (spacing <= 0) spacing = 20.0;
  CGFloat x = kButtonInset;
  for (NSWindowButton kind : {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton}) {
    NSButton* button = [window standardWindowButton:kind];
    if (!button) continue;
    const CGFloat y = bar.isFlipped ? kButtonInset : bar_height - kButtonInset - button_height;
    [button setFrameOrigin:NSMakePoint(x, y)];
    x += spacing;
  }
}

}  // namespace

void use_transparent_title_bar(QWidget& widget) {
  NSView* view = reinterpret_cast<NSView*>(widget.winId());
  NSWindow* window = view.window;
  if (!window) return;
  window.titlebarAppearsTransparent = YES;
  window.titleVisibility = NSWindowTitleHidden;
  window.styleMask |= NSWindowStyleMaskFullSizeContentView;
  place_buttons(window);
  NSNotificationCenter* center = [NSNotificationCenter defaultCenter];
  for (NSNotificationName name :
       {NSWindowDidResizeNotification, NSWindowDidExitFullScreenNotification}) {
    [center addObserverForName:name
                        object:window
                         queue:nil
                    usingBlock:^(NSNotification* note) {
                      place_buttons(static_cast<NSWindow*>(note.object));
                    }];
  }
}

}  // namespace norvel::window
