// The main window on the real (Qt) backend, offscreen: both forms are
// rendered to PNG files in the build folder for a person to look at, and a
// start-up check finishing while an alert is open reaches the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QAbstractButton>
#include <QTimer>

#include <filesystem>
#include <future>

#include "base/files.h"
#include "platform/window/qt_backend.h"
#include "setup-app/main_window.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

window::Backend& Qt() {
  // Kept to the end of the process: Qt must not be torn down among statics.
  static auto* backend = new std::shared_ptr<window::Backend>([] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char arg0[] = "OlvenraySetup";
    static char* argv[] = {arg0, nullptr};
    auto b = window::CreateQtBackend(argc, argv);
    window::Install(b);
    return b;
  }());
  return **backend;
}

void WhenModal(std::function<void(QWidget*)> act, QWidget* not_this = nullptr) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act, not_this] {
    QWidget* w = QApplication::activeModalWidget();
    if (w != nullptr && w != not_this) {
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

std::string ShotDir() {
  std::string dir = testing_support::BuildDir() + "/window-screenshots";
  fs::create_directories(dir);
  return dir;
}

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
  s.actions.finishPendingMacUpdate = [] { return std::optional<std::string>(); };
  s.actions.fetchMacRelease = [] { return std::optional<MacRelease>(); };
  return s;
}

TEST(QtMainWindow, NewFormRendersAndEscapeLeaves) {
  window::Backend& b = Qt();
  MainWindow w(b, MakeSetup("new", false));
  std::string png = ShotDir() + "/main-window-new.png";
  fs::remove(png);
  WhenModal([&](QWidget* dialog) {
    EXPECT_EQ(dialog->size(), QSize(408, 510));
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(png)));
    Key(dialog, Qt::Key_Escape);
  });
  EXPECT_EQ(w.run(), 0);
  EXPECT_GT(fs::file_size(png), 0u);
}

TEST(QtMainWindow, RegisteredFormGetsCheckResultsWhileAnAlertIsOpen) {
  window::Backend& b = Qt();
  MainWindowSetup s = MakeSetup("registered", true);
  std::promise<void> go;
  s.actions.fetchMacRelease = [f = go.get_future().share()] {
    f.wait();
    return std::optional<MacRelease>(MacRelease{"2.1.0", "", "", "required", "Security fixes."});
  };
  s.actions.updateAvailable = [](const MacRelease&) { return true; };
  MainWindow w(b, s);
  std::string png = ShotDir() + "/main-window-registered.png";
  fs::remove(png);
  QWidget* main_dialog = nullptr;
  WhenModal([&](QWidget* dialog) {
    main_dialog = dialog;
    EXPECT_EQ(dialog->size(), QSize(340, 492));
    // Open the coding-tool menu; the release check finishes while it is up.
    for (auto* l : dialog->findChildren<QWidget*>()) {
      if (auto* button = dynamic_cast<QAbstractButton*>(l); button && button->text() == "Connect coding tools") {
        WhenModal(
            [&](QWidget* menu) {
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
      EXPECT_TRUE(dialog->grab().save(QString::fromStdString(png)));
      dialog->close();
    }
  });
  second->start();
  EXPECT_EQ(w.run(), 0);
  EXPECT_NE(main_dialog, nullptr);
  EXPECT_EQ(w.panel().messageText, "Device Agent update available");
  EXPECT_NE(w.panel().informativeText.find("Latest version: 2.1.0\nStatus: Update required\nSecurity fixes."),
            std::string::npos);
  EXPECT_GT(fs::file_size(png), 0u);
}

}  // namespace
}  // namespace setupapp
