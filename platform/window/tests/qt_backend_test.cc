#include "platform/window/qt_backend.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "testing/testing.h"

namespace window {
namespace {

Backend& Qt() {
  // Kept to the end of the process: Qt must not be torn down among statics.
  static auto* backend = new std::shared_ptr<Backend>([] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char arg0[] = "window_tests";
    static char* argv[] = {arg0, nullptr};
    return CreateQtBackend(argc, argv);
  }());
  return **backend;
}

// Runs act on the modal widget once a modal session has it on screen.
void WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
}

void Key(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// A key pressed as the owner presses it: the window made active, as a
// desktop does when it opens, and the key sent to whatever has the focus.
void PressWhereTypingGoes(QWidget* w, Qt::Key key) {
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w, 60000)) << "waited for the window to become active";
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr) << "no widget has the keyboard focus";
  QTest::keyClick(focus, key);
}

PanelState Panel(std::vector<std::string> titles, AccessoryPtr acc = nullptr) {
  PanelState s;
  s.window_title = "Olvenray Device Agent";
  s.message = "Title";
  s.informative = "Details";
  s.accessory = acc;
  std::vector<int> tags;
  for (size_t i = 0; i < titles.size(); ++i) {
    int tag = 1000 + static_cast<int>(i);
    s.buttons.push_back({titles[i], tag, i == 0 ? "\r" : i == 1 ? "\x1b" : ""});
    tags.push_back(tag);
  }
  s.layout = LayoutPanel(acc ? std::optional<Size>(acc->size) : std::nullopt, tags);
  return s;
}

TEST(QtPanel, KeysAndCloseBoxAnswerTheirCodes) {
  Backend& b = Qt();
  auto panel = b.CreatePanel();
  panel->Update(Panel({"Go", "Cancel", "More"}));
  struct Case {
    const char* name;
    std::function<void(QWidget*)> act;
    int want;
  } cases[] = {
      {"return", [](QWidget* w) { Key(w, Qt::Key_Return); }, 1000},
      {"escape", [](QWidget* w) { Key(w, Qt::Key_Escape); }, 1001},
      {"close box", [](QWidget* w) { w->close(); }, 1001},
      {"third button",
       [](QWidget* w) {
         for (auto* p : w->findChildren<QPushButton*>())
           if (p->text() == "More") p->click();
       },
       1002},
  };
  for (const Case& c : cases) {
    WhenModal(c.act);
    EXPECT_EQ(panel->RunModal(), c.want) << c.name;
  }
}

TEST(QtPanel, SingleButtonIgnoresEscapeAndFieldsAreReadBack) {
  Backend& b = Qt();
  auto acc = std::make_shared<AccessoryView>();
  acc->size = {360, 90};
  acc->Add({ControlKind::kTextField, {0, 55, 360, 25}, "Device name", "Mac", {}, -1});
  acc->Add({ControlKind::kSecureTextField, {0, 15, 360, 25}, "Device claim code", "", {}, -1});
  auto panel = b.CreatePanel();
  panel->Update(Panel({"Only"}, acc));
  WhenModal([](QWidget* w) {
    Key(w, Qt::Key_Escape);  // nothing to answer it
    auto fields = w->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    // Typing starts in the empty claim-code field, not in the details.
    EXPECT_EQ(w->focusWidget(), fields[1]);
    fields[1]->setText("CODE-1");
    EXPECT_EQ(fields[1]->echoMode(), QLineEdit::Password);
    EXPECT_EQ(fields[0]->geometry(), QRect(0, 10, 360, 25));
    Key(w, Qt::Key_Return);
  });
  EXPECT_EQ(panel->RunModal(), 1000);
  EXPECT_EQ(acc->controls[1].text, "CODE-1");
  EXPECT_EQ(acc->controls[0].text, "Mac");
  // A flow emptied the code: the next session shows it empty.
  acc->controls[1].text.clear();
  WhenModal([](QWidget* w) {
    auto fields = w->findChildren<QLineEdit*>();
    EXPECT_EQ(fields[1]->text(), "");
    EXPECT_EQ(w->focusWidget(), fields[1]);
    Key(w, Qt::Key_Return);
  });
  EXPECT_EQ(panel->RunModal(), 1000);
}

// Texts from the service or the system are shown as they stand, and the
// details scroll only when they do not fit.
TEST(QtPanel, TextsArePlainAndTheScrollerShowsOnlyWhenNeeded) {
  Backend& b = Qt();
  auto panel = b.CreatePanel();
  PanelState s = Panel({"Go", "Cancel"});
  const std::string markup = "<b>Not bold</b>\nsecond line & <i>more</i>";
  s.message = markup;
  s.informative = markup;
  panel->Update(s);
  WhenModal([&](QWidget* w) {
    int plain = 0;
    for (auto* l : w->findChildren<QLabel*>()) {
      if (l->text().toStdString() == markup) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        ++plain;
      }
    }
    EXPECT_EQ(plain, 2);
    auto* scroll = w->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    s.informative = std::string(4000, 'x') + "\n" + std::string(40, '\n') + "end";
    panel->Update(s);
    QApplication::processEvents();  // the scroll view lays itself out
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    Key(w, Qt::Key_Escape);
  });
  EXPECT_EQ(panel->RunModal(), 1001);
}

// The scroller shows exactly when the details text is taller than the
// scroll view, also for texts that fit with little room to spare.
TEST(QtPanel, TheScrollerShowsOnlyForTextThatDoesNotFit) {
  Backend& b = Qt();
  auto panel = b.CreatePanel();
  PanelState s = Panel({"Go", "Cancel"});
  panel->Update(s);
  WhenModal([&](QWidget* w) {
    auto* scroll = w->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    auto* details = qobject_cast<QLabel*>(scroll->widget());
    ASSERT_NE(details, nullptr);
    const int room = scroll->viewport()->height();
    bool tight_fit = false, overflow = false;
    std::string text = "Installed version: 2.0.23";
    for (int lines = 1; lines <= 20; ++lines, text += "\nChecking available updates") {
      s.informative = text;
      panel->Update(s);
      QApplication::processEvents();  // the scroll view lays itself out
      const int needed = details->heightForWidth(scroll->width());
      const bool fits = needed <= room;
      tight_fit |= fits && needed > room - 16;
      overflow |= !fits;
      EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), !fits) << lines << " lines, " << needed << " of " << room;
      if (!fits) {
        // All of the text can be scrolled into view.
        EXPECT_GE(details->height(), details->heightForWidth(details->width())) << lines << " lines";
        EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << lines << " lines";
      }
    }
    // The steps passed through the band where the fault showed.
    EXPECT_TRUE(tight_fit);
    EXPECT_TRUE(overflow);
    Key(w, Qt::Key_Escape);
  });
  EXPECT_EQ(panel->RunModal(), 1001);
}

TEST(QtPanel, WorkPostedFromAnotherThreadRunsWhileModal) {
  Backend& b = Qt();
  auto panel = b.CreatePanel();
  PanelState s = Panel({"Go", "Cancel"});
  panel->Update(s);
  std::atomic<bool> ran{false};
  std::thread worker;
  WhenModal([&](QWidget* w) {
    worker = std::thread([&, w] {
      b.Post([&, w] {
        EXPECT_TRUE(b.OnMainThread());
        s.buttons.push_back({"Update", 1002, ""});
        s.layout = LayoutPanel(std::nullopt, {1000, 1001, 1002});
        panel->Update(s);
        ran = true;
        EXPECT_EQ(w->height(), 384 + 36);
        Key(w, Qt::Key_Escape);
      });
    });
  });
  EXPECT_EQ(panel->RunModal(), 1001);
  worker.join();
  EXPECT_TRUE(ran);
}

TEST(QtAlert, ButtonsAnswerInOrderAddedAndRendersToPng) {
  Backend& b = Qt();
  auto acc = std::make_shared<AccessoryView>();
  acc->size = {320, 28};
  acc->Add({ControlKind::kPopUp, {0, 0, 320, 28}, "", "", {"One", "Two"}, 0});
  AlertSpec alert{"Connect a coding tool", "Choose the model connection and coding tool to configure on this Mac.",
                 {"Continue", "Cancel"}, acc, AlertStyle::kInformational};
  std::string dir = testing_support::BuildDir() + "/window-screenshots";
  std::filesystem::create_directories(dir);
  std::string png = dir + "/alert.png";
  std::filesystem::remove(png);
  WhenModal([&](QWidget* w) {
    EXPECT_TRUE(w->grab().save(QString::fromStdString(png)));
    Key(w, Qt::Key_Escape);
  });
  EXPECT_EQ(b.RunAlert(alert), 1001);
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  WhenModal([](QWidget* w) { Key(w, Qt::Key_Return); });
  EXPECT_EQ(b.RunAlert(alert), 1000);
  WhenModal([](QWidget* w) {
    w->close();  // no close box: ignored
    for (auto* p : w->findChildren<QPushButton*>())
      if (p->text() == "Cancel") p->click();
  });
  EXPECT_EQ(b.RunAlert(alert), 1001);
}

// Keyboard focus starts on the default (first-listed) button, as on a Mac:
// Space right after the alert opens runs that button, not the last one made.
TEST(QtAlert, SpaceRunsTheDefaultButton) {
  Backend& b = Qt();
  auto field = std::make_shared<AccessoryView>();
  field->size = {360, 25};
  field->Add({ControlKind::kSecureTextField, {0, 0, 360, 25}, "Setup code", "", {}, -1});
  struct Case {
    AlertSpec alert;
    int want;
  } cases[] = {
      {{"Device registered", "Enable the background agent to keep this Mac connected.",
        {"Enable background agent", "View Connections", "Stop background agent"}, nullptr,
        AlertStyle::kInformational},
       1000},
      {{"Authorize access in your browser", "Continue here once you have the code.",
        {"I have a setup code", "Continue in browser"}, nullptr, AlertStyle::kInformational},
       1000},
  };
  for (const Case& c : cases) {
    WhenModal([](QWidget* w) { PressWhereTypingGoes(w, Qt::Key_Space); });
    EXPECT_EQ(b.RunAlert(c.alert), c.want) << c.alert.message;
  }
  // A text field to type in keeps the focus; Space goes into the field.
  AlertSpec ask{"Authorize Claude Code in Olvenray", "Paste the setup code.", {"Continue", "Cancel"}, field,
                AlertStyle::kInformational};
  WhenModal([](QWidget* w) {
    PressWhereTypingGoes(w, Qt::Key_Space);
    auto fields = w->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 1);
    EXPECT_EQ(QApplication::focusWidget(), fields[0]);
    Key(w, Qt::Key_Escape);
  });
  EXPECT_EQ(b.RunAlert(ask), 1001);
  EXPECT_EQ(field->controls[0].text, " ");
}

// Web addresses go to the desktop's opener on PATH; its exit status is the
// answer, delivered on a later turn of the run loop.
TEST(QtOpenURL, UsesTheDesktopOpenerWhenThereIsOne) {
  Backend& b = Qt();
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / "qt-open-url";
  fs::remove_all(dir);
  fs::create_directories(dir / "ok");
  fs::create_directories(dir / "fails");
  fs::create_directories(dir / "none");
  auto opener = [&](const fs::path& folder, int status) {
    std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > '" + (dir / "args").string() + "'\nexit " +
                         std::to_string(status) + "\n";
    ASSERT_EQ(base::WriteFileAtomic((folder / "xdg-open").string(), script, 0755), nullptr);
  };
  opener(dir / "ok", 0);
  opener(dir / "fails", 3);
  auto open = [&](const std::string& url, const fs::path& path_dir) {
    setenv("PATH", path_dir.c_str(), 1);
    fs::remove(dir / "args");
    std::optional<bool> answer;
    b.OpenURL(url, [&](bool opened) { answer = opened; });
    EXPECT_FALSE(answer.has_value());  // never answered in the same turn
    for (int i = 0; i < 200 && !answer; ++i) b.Spin(std::chrono::milliseconds(50));
    auto args = base::ReadFile((dir / "args").string());
    return std::make_pair(answer, args.ok() ? *args : std::string("(not run)"));
  };
  const std::string url = "https://api.olvenray.example/connections/dedicated-hardware?connect_device=1#claim-device";
  EXPECT_EQ(open(url, dir / "ok"), std::make_pair(std::optional<bool>(true), url));
  EXPECT_EQ(open(url, dir / "fails"), std::make_pair(std::optional<bool>(false), url));
  EXPECT_EQ(open(url, dir / "none"), std::make_pair(std::optional<bool>(false), std::string("(not run)")));
  EXPECT_EQ(open("file:///etc/passwd", dir / "ok"), std::make_pair(std::optional<bool>(false), std::string("(not run)")));
  fs::remove_all(dir);
}

TEST(QtLoop, SpinRunsPostedWork) {
  Backend& b = Qt();
  std::atomic<int> n{0};
  std::thread t([&] { b.Post([&] { ++n; }); });
  t.join();
  b.Spin(std::chrono::milliseconds(50));
  EXPECT_EQ(n, 1);
  auto p = b.ShowProgress({"Working", "Please wait"});
  p->SetText("Still working");
  p->Close();
}

// A progress window's one button: placed from the bottom-left origin, and
// its action runs when the run loop delivers the click.
TEST(QtProgress, TheButtonRunsItsActionWhileTheLoopTurns) {
  Backend& b = Qt();
  int pressed = 0;
  ProgressSpec spec{"Connect Claude Code", "Checking this Mac's setup requirements\u2026", {470, 190},
                    {20, 65, 430, 105}, ProgressButton{"Close", {175, 15, 120, 32}, [&] { ++pressed; }}};
  auto p = b.ShowProgress(spec);
  p->SetText("Approve the plan in your browser.\n\nContinue in your browser.");
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == "Connect Claude Code") window = w;
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(470, 190));
  auto buttons = window->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Close");
  EXPECT_EQ(buttons[0]->geometry(), QRect(175, 190 - 15 - 32, 120, 32));
  auto labels = window->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->geometry(), QRect(20, 190 - 65 - 105, 430, 105));
  EXPECT_TRUE(labels[0]->wordWrap());
  std::string dir = testing_support::BuildDir() + "/window-screenshots";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(window->grab().save(QString::fromStdString(dir + "/readiness.png")));
  // Pressed while the caller waits: seen on the next turn of the loop.
  QTimer::singleShot(0, buttons[0], [button = buttons[0]] { button->click(); });
  b.Spin(std::chrono::milliseconds(50));
  EXPECT_EQ(pressed, 1);
  p->Close();
}

}  // namespace
}  // namespace window
