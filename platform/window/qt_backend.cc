#include "platform/window/qt_backend.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <unistd.h>

#include "base/files.h"
#include "base/process.h"

namespace window {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Texts come from the service and the system: never read as markup.
QLabel* PlainLabel(const std::string& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(Q(text));
  return l;
}

// Frames are given with the origin at the bottom left; Qt's is top left.
QRect Flip(const Rect& r, double container_height) {
  return QRect(static_cast<int>(r.x), static_cast<int>(container_height - r.y - r.height),
               static_cast<int>(r.width), static_cast<int>(r.height));
}

QPixmap AppIcon(int size) {
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  // Scaled proportionally, up or down, to the icon's box.
  QPixmap best = icon.pixmap(icon.actualSize(QSize(512, 512)));
  return best.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The accessory view's controls as widgets; entries are copied back by Sync.
class AccessoryWidget : public QWidget {
 public:
  AccessoryWidget(AccessoryPtr view, QWidget* parent) : QWidget(parent), view_(std::move(view)) {
    setFixedSize(static_cast<int>(view_->size.width), static_cast<int>(view_->size.height));
    for (const Control& c : view_->controls) {
      QWidget* w = nullptr;
      switch (c.kind) {
        case ControlKind::kTextField:
        case ControlKind::kSecureTextField: {
          auto* e = new QLineEdit(this);
          e->setPlaceholderText(Q(c.placeholder));
          e->setText(Q(c.text));
          if (c.kind == ControlKind::kSecureTextField) e->setEchoMode(QLineEdit::Password);
          w = e;
          break;
        }
        case ControlKind::kPopUp: {
          auto* b = new QComboBox(this);
          for (const std::string& item : c.items) b->addItem(Q(item));
          b->setCurrentIndex(c.selected);
          w = b;
          break;
        }
        case ControlKind::kLabel: {
          auto* l = PlainLabel(c.text, this);
          l->setWordWrap(true);
          w = l;
          break;
        }
      }
      w->setEnabled(c.enabled);
      w->setGeometry(Flip(c.frame, view_->size.height));
      widgets_.push_back(w);
    }
  }

  // Shows the controls' current texts (a flow may have changed them).
  void Load() {
    for (size_t i = 0; i < widgets_.size() && i < view_->controls.size(); ++i) {
      if (auto* e = dynamic_cast<QLineEdit*>(widgets_[i])) e->setText(Q(view_->controls[i].text));
    }
  }

  // Keyboard focus goes where the owner types first: the first empty text
  // field, else the first text field.
  void FocusFirstField() {
    QLineEdit* first = nullptr;
    for (QWidget* w : widgets_) {
      auto* e = dynamic_cast<QLineEdit*>(w);
      if (e == nullptr) continue;
      if (first == nullptr) first = e;
      if (e->text().isEmpty()) {
        e->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
    if (first != nullptr) first->setFocus(Qt::OtherFocusReason);
  }

  void Sync() {
    for (size_t i = 0; i < widgets_.size() && i < view_->controls.size(); ++i) {
      Control& c = view_->controls[i];
      if (auto* e = dynamic_cast<QLineEdit*>(widgets_[i])) c.text = e->text().toStdString();
      if (auto* b = dynamic_cast<QComboBox*>(widgets_[i])) c.selected = b->currentIndex();
    }
  }

  const AccessoryPtr& view() const { return view_; }

 private:
  AccessoryPtr view_;
  std::vector<QWidget*> widgets_;
};

// A dialog whose Return and Escape go to the buttons holding those key
// equivalents (and nowhere else), and whose close box answers close_code.
class KeyedDialog : public QDialog {
 public:
  KeyedDialog() : QDialog(nullptr) {}
  std::vector<std::pair<QPushButton*, std::string>> keyed;
  std::optional<int> close_code;
  std::function<void()> before_end;

  void End(int code) {
    if (before_end) before_end();
    done(code);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    std::string eq;
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) eq = "\r";
    if (e->key() == Qt::Key_Escape) eq = "\x1b";
    if (eq.empty()) {
      QDialog::keyPressEvent(e);
      return;
    }
    for (auto& [button, key] : keyed) {
      if (key == eq) {
        button->click();
        return;
      }
    }
    e->accept();  // no button for this key: nothing happens
  }

  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (close_code) End(*close_code);
  }
};

class QtPanel : public PanelWindow {
 public:
  QtPanel() {
    dialog_.setWindowModality(Qt::ApplicationModal);
    icon_ = new QLabel(&dialog_);
    title_ = PlainLabel("", &dialog_);
    title_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    title_->setWordWrap(true);
    QFont tf = title_->font();
    tf.setPixelSize(14);  // AppKit points are pixels at 1x
    tf.setBold(true);
    title_->setFont(tf);
    scroll_ = new QScrollArea(&dialog_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setFocusPolicy(Qt::NoFocus);  // focus belongs to the fields and buttons
    scroll_->setWidgetResizable(false);
    details_ = PlainLabel("", nullptr);
    details_->setWordWrap(true);
    details_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont df = details_->font();
    df.setPixelSize(12);
    details_->setFont(df);
    scroll_->setWidget(details_);
    dialog_.before_end = [this] {
      if (accessory_) accessory_->Sync();
    };
  }

  void Update(const PanelState& s) override {
    const PanelLayout& l = s.layout;
    const double h = l.content.height;
    dialog_.setWindowTitle(Q(s.window_title));
    dialog_.setFixedSize(static_cast<int>(l.content.width), static_cast<int>(h));
    dialog_.close_code = s.close_code;
    icon_->setGeometry(Flip(l.icon, h));
    icon_->setPixmap(AppIcon(64));
    title_->setText(Q(s.message));
    title_->setGeometry(Flip(l.title, h));
    scroll_->setGeometry(Flip(l.scroll, h));
    details_->setText(Q(s.informative));
    // The scroll view's content area: its whole frame while the text fits,
    // less the vertical scroller once it does not. Text that fits fills the
    // view exactly: the room below a scrolled text would otherwise bring up
    // a scroller with nothing to scroll to.
    const int content_h = static_cast<int>(l.scroll.height);
    int content_w = static_cast<int>(l.scroll.width);
    Size ds{static_cast<double>(content_w), static_cast<double>(content_h)};
    if (details_->heightForWidth(content_w) > content_h) {
      content_w -= scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
      ds = DetailsSize({static_cast<double>(content_w), static_cast<double>(content_h)},
                       details_->heightForWidth(content_w));
    }
    details_->resize(static_cast<int>(ds.width), static_cast<int>(ds.height));

    if (!s.accessory) {
      delete accessory_;
      accessory_ = nullptr;
    } else if (accessory_ == nullptr || accessory_->view() != s.accessory) {
      delete accessory_;
      accessory_ = new AccessoryWidget(s.accessory, &dialog_);
      accessory_->show();
    }
    if (accessory_ && l.accessory) accessory_->setGeometry(Flip(*l.accessory, h));

    // Buttons are only ever added.
    for (size_t i = buttons_.size(); i < s.buttons.size(); ++i) {
      auto* b = new QPushButton(Q(s.buttons[i].title), &dialog_);
      b->setAutoDefault(false);
      const int tag = s.buttons[i].tag;
      QObject::connect(b, &QPushButton::clicked, &dialog_, [this, tag] { dialog_.End(tag); });
      b->show();
      buttons_.push_back(b);
    }
    dialog_.keyed.clear();
    for (size_t i = 0; i < s.buttons.size(); ++i) {
      buttons_[i]->setText(Q(s.buttons[i].title));
      buttons_[i]->setGeometry(Flip(l.buttons[i], h));
      buttons_[i]->setDefault(s.buttons[i].key_equivalent == "\r");
      if (!s.buttons[i].key_equivalent.empty()) dialog_.keyed.emplace_back(buttons_[i], s.buttons[i].key_equivalent);
    }
  }

  int RunModal() override {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect g = dialog_.frameGeometry();
      g.moveCenter(screen->availableGeometry().center());
      dialog_.move(g.topLeft());
    }
    dialog_.raise();
    dialog_.activateWindow();
    if (accessory_) {
      accessory_->Load();
      accessory_->FocusFirstField();
    }
    return dialog_.exec();
  }

 private:
  KeyedDialog dialog_;
  QLabel* icon_;
  QLabel* title_;
  QScrollArea* scroll_;
  QLabel* details_;
  AccessoryWidget* accessory_ = nullptr;
  std::vector<QPushButton*> buttons_;
};

class QtProgress : public ProgressWindow {
 public:
  explicit QtProgress(const ProgressSpec& spec) {
    widget_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    widget_->setAttribute(Qt::WA_DeleteOnClose);
    widget_->setWindowTitle(Q(spec.title));
    widget_->setFixedSize(static_cast<int>(spec.content.width), static_cast<int>(spec.content.height));
    label_ = PlainLabel(spec.text, widget_);
    label_->setWordWrap(true);
    label_->setGeometry(Flip(spec.label, spec.content.height));
    if (spec.button) {
      auto* button = new QPushButton(Q(spec.button->title), widget_);
      button->setGeometry(Flip(spec.button->frame, spec.content.height));
      if (spec.button->action) QObject::connect(button, &QPushButton::clicked, button, spec.button->action);
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect g = widget_->frameGeometry();
      g.moveCenter(screen->availableGeometry().center());
      widget_->move(g.topLeft());
    }
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
  }
  ~QtProgress() override { Close(); }
  void SetText(const std::string& text) override {
    if (widget_) label_->setText(Q(text));
  }
  void Close() override {
    if (widget_) widget_->close();
    widget_ = nullptr;
  }

 private:
  QWidget* widget_;
  QLabel* label_;
};

// The line written when Qt finds no display while the application object
// is made; Qt would otherwise print its own lines and abort.
const char* g_no_display_line = nullptr;

void NoDisplayHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
  // Qt's warnings on the way there say the same at greater length.
  if (type != QtFatalMsg) return;
  std::string line = std::string(g_no_display_line != nullptr ? g_no_display_line : "no display is available") + "\n";
  (void)base::WriteAll(STDERR_FILENO, line, "standard error");
  ::_exit(1);
}

class QtBackend : public Backend {
 public:
  QtBackend(int& argc, char** argv, const std::string& no_display_line) {
    if (QApplication::instance() == nullptr) {
      g_no_display_line = no_display_line.c_str();
      QtMessageHandler previous = qInstallMessageHandler(NoDisplayHandler);
      app_ = std::make_unique<QApplication>(argc, argv);
      qInstallMessageHandler(previous);
      g_no_display_line = nullptr;
    }
    QApplication::setApplicationName("Olvenray Device Agent");
  }

  std::unique_ptr<PanelWindow> CreatePanel() override { return std::make_unique<QtPanel>(); }

  int RunAlert(const AlertSpec& alert) override {
    KeyedDialog d;
    d.setWindowModality(Qt::ApplicationModal);
    d.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    auto* root = new QVBoxLayout(&d);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(&d);
    icon->setPixmap(AppIcon(48));
    icon->setAlignment(Qt::AlignTop);
    head->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* message = PlainLabel(alert.message, &d);
    QFont mf = message->font();
    mf.setBold(true);
    message->setFont(mf);
    message->setWordWrap(true);
    texts->addWidget(message);
    if (!alert.informative.empty()) {
      auto* info = PlainLabel(alert.informative, &d);
      info->setWordWrap(true);
      info->setTextInteractionFlags(Qt::TextSelectableByMouse);
      texts->addWidget(info);
    }
    AccessoryWidget* acc = nullptr;
    if (alert.accessory) {
      acc = new AccessoryWidget(alert.accessory, &d);
      texts->addWidget(acc);
      d.before_end = [acc] { acc->Sync(); };
    }
    head->addLayout(texts, 1);
    root->addLayout(head);
    // As on the Mac, the first button is rightmost.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    QPushButton* first = nullptr;
    for (size_t i = titles.size(); i-- > 0;) {
      auto* b = new QPushButton(Q(titles[i]), &d);
      b->setAutoDefault(false);
      const int code = 1000 + static_cast<int>(i);
      QObject::connect(b, &QPushButton::clicked, &d, [&d, code] { d.End(code); });
      row->addWidget(b);
      if (i == 0) {
        b->setDefault(true);
        first = b;
        d.keyed.emplace_back(b, "\r");
      } else if (titles[i] == "Cancel") {
        d.keyed.emplace_back(b, "\x1b");
      }
    }
    root->addLayout(row);
    // A minimum of the dialog's own replaces the layout's, so it takes the
    // larger: a wide accessory view is never cut off.
    d.setMinimumWidth(std::max(420, d.minimumSizeHint().width()));
    // Made right to left, the last button would come first in the focus
    // chain; as on a Mac, keys go to the default button unless there is a
    // field to type in.
    first->setFocus(Qt::OtherFocusReason);
    if (acc) acc->FocusFirstField();
    return d.exec();
  }

  std::unique_ptr<ProgressWindow> ShowProgress(const ProgressSpec& spec) override {
    return std::make_unique<QtProgress>(spec);
  }

  std::optional<std::string> ChooseFolder(const FolderRequest& r) override {
    QFileDialog dialog(nullptr, Q(r.message), Q(r.directory));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (!r.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, Q(r.prompt));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
  }

  void SetPasteboard(const std::string& text) override { QGuiApplication::clipboard()->setText(Q(text)); }
  std::string Pasteboard() override { return QGuiApplication::clipboard()->text().toStdString(); }
  // The desktop's opener (xdg-open) takes the address; its exit status says
  // whether a browser did. An opener that is still running after a while
  // has handed over to a browser it now waits for: that counts as opened,
  // and the opener is let go rather than stopped.
  void OpenURL(const std::string& url, std::function<void(bool opened)> done) override {
    auto finish = [this, done](bool opened) {
      if (done) Post([done, opened] { done(opened); });
    };
    const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    const std::string opener = base::LookPath("xdg-open");
    if (!web || opener.empty()) return finish(false);
    base::ProcessSpec cmd;
    cmd.path = opener;
    cmd.args = {url};
    cmd.new_session = true;  // a browser it starts outlives it, and us
    auto started = base::Process::Start(cmd);
    if (!started.ok()) return finish(false);
    std::shared_ptr<base::Process> child(std::move(*started));
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(50);
    const auto handed_over = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, child, finish, handed_over] {
      if (auto status = child->TryWait()) {
        finish(*status == 0);
      } else if (std::chrono::steady_clock::now() >= handed_over) {
        child->Release();
        finish(true);
      } else {
        return;
      }
      timer->stop();
      timer->deleteLater();
    });
    timer->start();
  }
  bool OpenFile(const std::string& path) override {
    // A ".command" file is a script for Terminal to run; here the desktop's
    // terminal emulator runs it, and without one it is not opened.
    const std::string command = ".command";
    if (path.size() > command.size() && path.compare(path.size() - command.size(), command.size(), command) == 0) {
      const std::string terminal = base::LookPath("x-terminal-emulator");
      if (terminal.empty()) return false;
      base::ProcessSpec cmd;
      cmd.path = terminal;
      cmd.args = {"-e", path};
      cmd.new_session = true;  // the terminal outlives us
      auto started = base::Process::Start(cmd);
      if (!started.ok()) return false;
      (*started)->Release();
      return true;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
  }

  void Post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
  }

  void Spin(std::chrono::milliseconds duration) override {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(duration.count()), &loop, [&loop] { loop.quit(); });
    loop.exec();
  }

  bool OnMainThread() const override {
    return QCoreApplication::instance() != nullptr &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace

std::shared_ptr<Backend> CreateQtBackend(int& argc, char** argv, const std::string& no_display_line) {
  return std::make_shared<QtBackend>(argc, argv, no_display_line);
}

bool SetApplicationIcon(const std::string& image_path) {
  QPixmap pixmap;
  if (!pixmap.load(Q(image_path))) return false;
  QApplication::setWindowIcon(QIcon(pixmap));
  return true;
}

}  // namespace window
