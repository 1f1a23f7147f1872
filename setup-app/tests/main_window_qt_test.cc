// The main window on the real (Qt) backend, offscreen: both forms are
// rendered to PNG files in the build folder for a person to look at, and a
// start-up check finishing while an alert is open reaches the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <filesystem>
#include <future>

#include "base/files.h"
#include "platform/window/qt_backend.h"
#include "base/time.h"
#include "setup-app/background_agent.h"
#include "setup-app/enrolment.h"
#include "setup-app/hosts/host_selection.h"
#include "setup-app/main_window.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

// Path of the app bundle's icon in the build folder. The backend set-up installs this file as the
// application icon, and the first test compares the dialog's pixmap against the same file.
std::string IconFile() {
  return testing_support::BuildDir() + "/Olvenray Device Agent.app/Contents/Resources/AppIcon.png";
}

// Creates the Qt backend on the first call and installs it. Every later call returns that same
// backend. The shared_ptr is made with new and never deleted, so its destructor does not run
// during static teardown at exit.
window::Backend& Qt() {
  // Kept to the end of the process: Qt must not be torn down among statics.
  static auto* backend = new std::shared_ptr<window::Backend>([] {
    // Overwrite flag 0 keeps any QT_QPA_PLATFORM already set in the environment. Otherwise Qt
    // draws offscreen, so no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // argc and argv are static because QApplication keeps referring to them for its whole
    // lifetime, which outlasts this lambda.
    static int argc = 1;
    static char arg0[] = "OlvenraySetup";
    static char* argv[] = {arg0, nullptr};
    auto b = window::CreateQtBackend(argc, argv);
    // As the app does: the bundle's own icon.
    EXPECT_TRUE(window::SetApplicationIcon(IconFile()));
    // Install runs inside the one-time initialiser, so the backend is installed exactly once per
    // process however many tests call Qt().
    window::Install(b);
    return b;
  }());
  return **backend;
}

// Polls the Qt event loop every 10 ms for an active modal widget other than not_this, then calls
// act on it once. It only fires while an event loop runs, so it must be armed before the call that
// opens the dialog (w.run(), a click, a flow function). Passing the dialog that is already open as
// not_this lets a second watcher wait for a modal stacked on top of it.
void WhenModal(std::function<void(QWidget*)> act, QWidget* not_this = nullptr) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act, not_this] {
    QWidget* w = QApplication::activeModalWidget();
    if (w != nullptr && w != not_this) {
      // The timer is stopped before act because act may enter a nested modal loop, for example by
      // clicking a button. Without the stop, the timer would fire inside that loop and run act a
      // second time.
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
}

// Sends only a key press, synchronously through sendEvent; no key release follows it.
void Key(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// create_directories does nothing when the folder already exists, so calling this for every
// screenshot path is harmless.
std::string ShotDir() {
  std::string dir = testing_support::BuildDir() + "/window-screenshots";
  fs::create_directories(dir);
  return dir;
}

// The details scroll only when their text does not fit (a bar whose thumb
// fills its track would say there is more to see).
void ExpectScrollerOnlyWhenNeeded(QWidget* dialog) {
  auto* scroll = dialog->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // needed is the height the scrolled content wants at the area's current width. Content needing
  // 300 in a 200-high viewport must show the bar; content needing 150 must not.
  const int needed = scroll->widget()->heightForWidth(scroll->width());
  EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), needed > scroll->viewport()->height())
      << needed << " of " << scroll->viewport()->height();
}

// Each name gets its own emptied temp folder, so tests never see each other's state file. With
// registered true, a state file holding "{}" is written with mode 0600; with false, no state file
// exists.
MainWindowSetup MakeSetup(const std::string& name, bool registered) {
  fs::path dir = fs::path(testing::TempDir()) / ("qt-main-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  MainWindowSetup s;
  s.statePath = (dir / "state.json").string();
  if (registered) {
    EXPECT_EQ(base::WriteFileAtomic(s.statePath, "{}", 0600), nullptr);
  }
  s.statusURL = "https://api.olvenray.example/connections/dedicated-hardware";
  s.hostName = "Studio Mac";
  s.info.SetString("CFBundleShortVersionString", "2.0.23");
  s.actions = defaultMainWindowActions();
  // Both start-up checks return empty at once, so no network is used. Tests that need a release
  // replace fetchMacRelease after this call.
  s.actions.finishPendingMacUpdate = [](const base::ContextPtr&) { return std::optional<std::string>(); };
  s.actions.fetchMacRelease = [](const base::ContextPtr&) { return std::optional<MacRelease>(); };
  return s;
}

TEST(QtMainWindow, NewFormRendersAndEscapeLeaves) {
  window::Backend& b = Qt();
  MainWindow w(b, MakeSetup("new", false));
  std::string png = ShotDir() + "/main-window-new.png";
  fs::remove(png);
  // The callback is armed before w.run(), since run() opens the modal form and the callback runs
  // inside its loop.
  WhenModal([&](QWidget* dialog) {
    EXPECT_EQ(dialog->size(), QSize(408, 510));
    // The bundle's icon, not Qt's generic one.
    QImage want = QImage(QString::fromStdString(IconFile()))
                      .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_ARGB32);
    // Every label that carries a pixmap is counted, and exactly one is expected. Its image must
    // equal the icon scaled to fit 64x64 with its aspect kept. Both sides are converted to ARGB32
    // so that only pixels are compared, not storage formats.
    int icons = 0;
    for (auto* l : dialog->findChildren<QLabel*>()) {
      if (l->pixmap().isNull()) continue;
      ++icons;
      EXPECT_EQ(l->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), want);
    }
    EXPECT_EQ(icons, 1);
    ExpectScrollerOnlyWhenNeeded(dialog);
    // grab() renders the dialog into a pixmap even offscreen. save() picks PNG from the file
    // suffix.
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(png)));
    Key(dialog, Qt::Key_Escape);
  });
  EXPECT_EQ(w.run(), 0);
  // file_size throws when the file is missing, so a screenshot that was never written also fails
  // here.
  EXPECT_GT(fs::file_size(png), 0u);
}

TEST(QtMainWindow, RegisteredFormGetsCheckResultsWhileAnAlertIsOpen) {
  window::Backend& b = Qt();
  MainWindowSetup s = MakeSetup("registered", true);
  std::promise<void> go;
  // The future is shared so the copyable lambda can hold it. The release check blocks on it until
  // go is set from inside the menu.
  s.actions.fetchMacRelease = [f = go.get_future().share()](const base::ContextPtr&) {
    f.wait();
    return std::optional<MacRelease>(MacRelease{"2.1.0", "", "", "required", "Security fixes."});
  };
  // Any release counts as newer, so a finished check should add the update button.
  s.actions.updateAvailable = [](const MacRelease&) { return true; };
  MainWindow w(b, s);
  std::string png = ShotDir() + "/main-window-registered.png";
  fs::remove(png);
  QWidget* main_dialog = nullptr;
  WhenModal([&](QWidget* dialog) {
    main_dialog = dialog;
    EXPECT_EQ(dialog->size(), QSize(340, 492));
    ExpectScrollerOnlyWhenNeeded(dialog);
    // Open the coding-tool menu; the release check finishes while it is up.
    for (auto* l : dialog->findChildren<QWidget*>()) {
      // All child widgets are walked, and dynamic_cast skips those that are not buttons. The match
      // is on exact button text.
      if (auto* button = dynamic_cast<QAbstractButton*>(l); button && button->text() == "Connect coding tools") {
        // The main dialog stays the active modal until the menu opens, so it is excluded here. The
        // watcher is armed before click() because click() only returns once the menu's modal loop
        // has ended.
        WhenModal(
            [&](QWidget* menu) {
              // Only now is the release check allowed to finish, so its result lands while the
              // menu is up. poll then waits for the panel to hold 6 buttons (the 5 registered ones
              // plus the update button) before pressing Escape on the menu.
              go.set_value();
              auto* poll = new QTimer;
              poll->setInterval(10);
              QObject::connect(poll, &QTimer::timeout, [poll, menu, &w] {
                if (w.panel().buttons().size() == 6) {
                  poll->stop();
                  poll->deleteLater();
                  Key(menu, Qt::Key_Escape);
                }
              });
              poll->start();
            },
            dialog);
        button->click();
        // Returning here means ADD_FAILURE is reached only when no child had this text.
        return;
      }
    }
    ADD_FAILURE() << "no coding tools button";
  });
  // The window comes back grown by the update button; render it, then leave.
  auto* second = new QTimer;
  second->setInterval(10);
  QObject::connect(second, &QTimer::timeout, [second, &png] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog != nullptr && dialog->height() == 528 && dialog->isVisible()) {
      second->stop();
      second->deleteLater();
      ExpectScrollerOnlyWhenNeeded(dialog);
      EXPECT_TRUE(dialog->grab().save(QString::fromStdString(png)));
      dialog->close();
    }
  });
  second->start();
  EXPECT_EQ(w.run(), 0);
  EXPECT_NE(main_dialog, nullptr);
  // The panel's texts are read after run() has returned, so they hold the release result that
  // arrived during the menu.
  EXPECT_EQ(w.panel().messageText, "Device Agent update available");
  EXPECT_NE(w.panel().informativeText.find("Latest version: 2.1.0\nStatus: Update required\nSecurity fixes."),
            std::string::npos);
  EXPECT_GT(fs::file_size(png), 0u);
}

// Clicks the button with this title in a dialog.
void Click(QWidget* dialog, const std::string& title) {
  // The first button with exactly this text, in findChildren order, is clicked. No match records a
  // failure instead of crashing.
  for (auto* b : dialog->findChildren<QAbstractButton*>()) {
    if (b->text().toStdString() == title) {
      b->click();
      return;
    }
  }
  ADD_FAILURE() << "no button " << title;
}

// The labels' texts of a dialog, joined.
std::string Texts(QWidget* dialog) {
  std::string all;
  // Each label's text is followed by a newline. Order follows findChildren, so callers only search
  // the result with find.
  for (auto* l : dialog->findChildren<QLabel*>()) all += l->text().toStdString() + "\n";
  return all;
}

// Runs act on the modal dialog once one showing this text is up (a dialog
// that replaced another may have the same address).
void WhenModalShowing(const std::string& text, std::function<void(QWidget*)> act) {
  // Matching by shown text, not by address, lets this wait for a replacement dialog even when it
  // reuses the old dialog's pointer.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act, text] {
    QWidget* w = QApplication::activeModalWidget();
    if (w != nullptr && Texts(w).find(text) != std::string::npos) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
}

TEST(QtBackgroundControls, RenderForAServingAndAStoppedAgent) {
  window::Backend& b = Qt();
  struct Case {
    const char* word;
    const char* line;
  } cases[] = {
      {"serving", "The approved model host is ready for new requests."},
      {"stopped", "The background Agent is stopped. Enable it to resume with the existing device registration."},
  };
  // Each case gets its own folder and status file. The same flow runs for a serving and a stopped
  // status, and each expects its own explanatory line.
  for (const Case& c : cases) {
    fs::path dir = fs::path(testing::TempDir()) / ("qt-background-" + std::string(c.word));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ConnectedActions actions;
    actions.statusPath = (dir / "state.json.status").string();
    // The status file names the case's status word and is stamped with the current time in RFC
    // 3339 form.
    ASSERT_EQ(base::WriteFileAtomic(actions.statusPath,
                                    R"({"status":")" + std::string(c.word) + R"(","updated_at":")" +
                                        base::FormatRFC3339(std::chrono::system_clock::now()) + R"("})",
                                    0600),
              nullptr);
    actions.statusURL = "https://api.olvenray.example/connections/dedicated-hardware";
    int stops = 0;
    // The stop button may only ask to disable. stops counts each call, and exactly one is
    // expected.
    actions.backgroundAgent = [&](bool enable) -> base::Error {
      EXPECT_FALSE(enable);
      ++stops;
      return nullptr;
    };
    const std::string png = ShotDir() + "/background-controls-" + c.word + ".png";
    fs::remove(png);
    WhenModal([&](QWidget* dialog) {
      EXPECT_NE(Texts(dialog).find(c.line), std::string::npos) << Texts(dialog);
      EXPECT_TRUE(dialog->grab().save(QString::fromStdString(png)));
      // The watcher for the result dialog is armed before Click, because the click opens that
      // dialog's modal loop.
      WhenModalShowing("Background agent stopped", [](QWidget* result) { Key(result, Qt::Key_Return); });
      Click(dialog, "Stop background agent");
    });
    showConnectedActions(b, actions);
    EXPECT_EQ(stops, 1);
    EXPECT_GT(fs::file_size(png), 0u);
  }
}

TEST(QtEnrolment, ProgressWindowWhileTheAgentRunsThenTheOutcome) {
  window::Backend& b = Qt();
  fs::path dir = fs::path(testing::TempDir()) / "qt-enrolment";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Enrolment e;
  e.agentPath = (dir / "olvenray-device-agent").string();
  // The executable agent script drains stdin, sleeps 1 s and exits with 1. That keeps the progress
  // window up for about a second and leads to the failure outcome.
  ASSERT_EQ(base::WriteFileAtomic(e.agentPath, "#!/bin/sh\ncat >/dev/null\nsleep 1\nexit 1\n", 0755), nullptr);
  e.statusURL = "https://api.olvenray.example/connections/dedicated-hardware";
  const std::string progress_png = ShotDir() + "/enrolment-progress.png";
  const std::string failed_png = ShotDir() + "/enrolment-failed.png";
  fs::remove(progress_png);
  fs::remove(failed_png);
  // The progress window is not modal: found among the windows on screen.
  bool seen = false;
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    // The progress window is not modal, so activeModalWidget cannot see it. Instead, top-level
    // windows are searched by visibility, title and the "Connecting securely" text.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && !w->isModal() && w->windowTitle() == "Olvenray Device Agent" &&
          Texts(w).find("Connecting securely to Olvenray\u2026") != std::string::npos) {
        poll->stop();
        poll->deleteLater();
        seen = true;
        EXPECT_EQ(w->size(), QSize(360, 100));
        EXPECT_TRUE(w->grab().save(QString::fromStdString(progress_png)));
        return;
      }
    }
  });
  poll->start();
  // The failure dialog is modal, so the ordinary watcher finds it once the script has ended.
  WhenModal([&](QWidget* dialog) {
    EXPECT_NE(Texts(dialog).find("Setup could not finish"), std::string::npos);
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(failed_png)));
    Click(dialog, "Close");
  });
  std::string code = "ABCD-1234";
  refreshDevice(b, e, false, code, "Studio Mac");
  EXPECT_TRUE(seen);
  EXPECT_GT(fs::file_size(progress_png), 0u);
  EXPECT_GT(fs::file_size(failed_png), 0u);
}

// The host selection's capacity form and host picker as drawn: the form's
// fields take typed text back, and the picker answers the chosen item.
TEST(QtHostSelection, CapacityFormAndHostPicker) {
  window::Backend& b = Qt();
  const std::string form_png = ShotDir() + "/host-capacity-form.png";
  const std::string picker_png = ShotDir() + "/host-picker.png";
  fs::remove(form_png);
  fs::remove(picker_png);
  // The form is submitted with its default values. The result must carry context_limit 4096 and no
  // latency key, because the optional field was left empty.
  WhenModal([&](QWidget* dialog) {
    EXPECT_NE(Texts(dialog).find("Capacity for your coding work"), std::string::npos);
    EXPECT_NE(Texts(dialog).find("Latency objective (ms, optional)"), std::string::npos);
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(form_png)));
    Click(dialog, "Assess capacity");
  });
  auto demand = requestedHostDemand(b);
  ASSERT_TRUE(demand.has_value());
  EXPECT_EQ((*demand)["context_limit"], 4096);
  EXPECT_FALSE(demand->contains("latency_target_ms"));

  // Builds one eligible configuration for a host. Only its digest, model and concurrency vary
  // between the two options.
  auto option = [](const std::string& digest, const std::string& model, int concurrent) {
    return base::json::Value{{"eligible", true},   {"configuration_digest", digest},
                             {"demand_id", "66666666-7777-4888-9999-aaaaaaaaaaaa"},
                             {"model", model},     {"concurrent_requests", concurrent}, {"queue_limit", 4}};
  };
  const base::json::Value hosts = base::json::Value::array(
      {{{"id", "11111111-2222-4333-8444-555555555555"},
        {"display_name", "Studio"},
        {"ready", true},
        {"assessment_fresh", true},
        {"options", base::json::Value::array({option(std::string(64, 'c'), "devstral-small-2505", 2),
                                              option(std::string(64, 'd'), "qwen3-coder-30b", 1)})}}});
  WhenModal([&](QWidget* dialog) {
    EXPECT_NE(Texts(dialog).find("Select your qualified model host"), std::string::npos);
    // The pop-up is 650 points wide: the alert grows to hold all of it.
    EXPECT_GE(dialog->width(), dialog->minimumSizeHint().width());
    auto* combo = dialog->findChild<QComboBox*>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->width(), 650);
    // The combo's right edge, in dialog coordinates, must lie between 650 and the dialog's width,
    // so the whole 650-wide pop-up sits inside the alert.
    EXPECT_GE(combo->mapTo(dialog, QPoint(combo->width(), 0)).x(), 650);
    EXPECT_LE(combo->mapTo(dialog, QPoint(combo->width(), 0)).x(), dialog->width());
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(picker_png)));
    Click(dialog, "Preview selection");
  });
  // No item is picked before Preview selection is clicked. The expected model is the first option
  // listed, devstral-small-2505.
  auto target = chooseHostConfiguration(b, hosts, std::string("https://example/capacity"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->model, "devstral-small-2505");
  EXPECT_GT(fs::file_size(form_png), 0u);
  EXPECT_GT(fs::file_size(picker_png), 0u);
}

}  // namespace
}  // namespace setupapp
