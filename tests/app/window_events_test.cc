// The quit protocol as the shell's handlers apply it, with a recording event sink.
#include "window_events.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

class WindowEventsTest : public ::testing::Test {
 protected:
  // events_ and pools_ are declared before app_, so they are constructed before it receives them.
  WindowEventsTest() : app_(events_, pools_) {}
  RecordingEventSink events_;
  TaskPools pools_{1, 1};
  AppState app_;
};

TEST_F(WindowEventsTest, MenuChoicesOtherThanQuitReachTheUiAsMenuEvents) {
  const std::string ids[] = {"open_settings",
                             "view_catalog",
                             "view_library",
                             "help_open",
                             "help_shortcuts",
                             "help_diagnostics",
                             "",
                             "App_quit"};
  // The empty id and "App_quit" show that only the exact lowercase "app_quit" counts as quit.
  // Every other id is forwarded as a menu-event carrying the id, whether or not matching is
  // active.
  for (bool active : {false, true}) {
    app_.pairmark_active = active;
    for (const auto& id : ids) on_menu_event(app_, id);
  }
  auto got = events_.events();
  ASSERT_EQ(got.size(), 2 * std::size(ids));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, "menu-event");
    // i modulo the id count maps each event back to its id across the two passes.
    EXPECT_EQ(got[i].second, nlohmann::ordered_json(ids[i % std::size(ids)]));
  }
}

TEST_F(WindowEventsTest, QuitWhileMatchingAsksTheUiOncePerChoiceAndKeepsRunning) {
  app_.pairmark_active = true;
  // While matching, each quit choice emits confirm-quit with a null payload and returns, so the
  // process keeps running.
  on_menu_event(app_, "app_quit");
  on_menu_event(app_, "app_quit");
  auto got = events_.events();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [name, payload] : got) {
    EXPECT_EQ(name, "confirm-quit");
    EXPECT_TRUE(payload.is_null());
  }
}

TEST_F(WindowEventsTest, QuitWhileIdleEndsTheProcessWithStatusZero) {
  // EXPECT_EXIT runs the call in a child process, because an idle quit ends the process with
  // status 0.
  EXPECT_EXIT(on_menu_event(app_, "app_quit"), ::testing::ExitedWithCode(0), "");
}

TEST_F(WindowEventsTest, CloseIsPreventedOnlyWhileMatching) {
  EXPECT_EQ(on_window_event(app_, WindowEvent::kCloseRequested), WindowEventOutcome::kProceed);
  EXPECT_EQ(on_window_event(app_, WindowEvent::kOther), WindowEventOutcome::kProceed);
  // With matching off, a close request proceeds and emits nothing.
  EXPECT_TRUE(events_.events().empty());

  app_.pairmark_active = true;
  EXPECT_EQ(on_window_event(app_, WindowEvent::kOther), WindowEventOutcome::kProceed);
  // During matching only kCloseRequested is prevented, and it asks the UI once with confirm-quit.
  EXPECT_EQ(on_window_event(app_, WindowEvent::kCloseRequested), WindowEventOutcome::kPreventClose);
  auto got = events_.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "confirm-quit");
  EXPECT_TRUE(got[0].second.is_null());
}

}  // namespace
}  // namespace tessary
