#include "platform/macos/user_notifications.hpp"

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <chrono>
#include <future>
#include <memory>

namespace norvel::platform::macos {

namespace {

// The framework answers on its own queue; the caller is a pool thread.
constexpr auto kAnswerLimit = std::chrono::seconds(3);

NSString* ns_text(const std::string& text) {
  return [NSString stringWithUTF8String:text.c_str()] ?: @"";
}

}  // namespace

Status UserNotifications::show(const Notice& notice) {
  @autoreleasepool {
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    auto granted = std::make_shared<std::promise<bool>>();
    auto asked = granted->get_future();
    [center
        requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                      completionHandler:^(BOOL ok, NSError*) {
                        granted->set_value(ok == YES);
                      }];
    if (asked.wait_for(kAnswerLimit) != std::future_status::ready || !asked.get()) {
      return fail(AppError::permission("notifications not allowed"));
    }

    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = ns_text(notice.title);
    content.body = ns_text(notice.body);
    UNNotificationRequest* request =
        [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                             content:content
                                             trigger:nil];
    auto added = std::make_shared<std::promise<std::string>>();
    auto outcome = added->get_future();
    [center addNotificationRequest:request
             withCompletionHandler:^(NSError* error) {
               added->set_value(error == nil ? std::string()
                                             : std::string(error.localizedDescription.UTF8String));
             }];
    if (outcome.wait_for(kAnswerLimit) != std::future_status::ready) {
      return fail(AppError::io("notification not shown: no answer"));
    }
    if (auto text = outcome.get(); !text.empty()) {
      return fail(AppError::io("notification not shown: " + text));
    }
    return {};
  }
}

}  // namespace norvel::platform::macos
