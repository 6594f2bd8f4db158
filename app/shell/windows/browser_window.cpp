#include "shell/windows/browser_window.h"

#include <QCloseEvent>
#include <QShowEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace shell {

BrowserWindow::BrowserWindow(const WindowSettings& settings, QWebEngineProfile* profile, const QString& token)
    : label_(settings.label), token_(token), view_(new QWebEngineView(this)) {
  setObjectName(settings.label);
  setWindowTitle(settings.title);
  // A child of the view, so it goes with this window, before the profile the shell keeps longer.
  view_->setPage(new QWebEnginePage(profile, view_));
  // A page's objects die with it: a navigation or reload starts a new page session.
  connect(page(), &QWebEnginePage::loadStarted, this, [this] { resources_.clear(); });
  setCentralWidget(view_);
  // Inner size is the web view's area; the menu bar comes on top of it.
  view_->setMinimumSize(settings.min_inner_size);
  initial_inner_size_ = settings.inner_size;
}

QWebEnginePage* BrowserWindow::page() const { return view_->page(); }

void BrowserWindow::showEvent(QShowEvent* event) {
  if (initial_inner_size_.isValid()) {
    const int menu_height = menuWidget() ? menuWidget()->sizeHint().height() : 0;
    resize(initial_inner_size_.width(), initial_inner_size_.height() + menu_height);
    initial_inner_size_ = {};
  }
  QMainWindow::showEvent(event);
}

void BrowserWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

void BrowserWindow::toggle_devtools() {
  if (!devtools_) {
    devtools_ = new QWebEngineView(this);
    devtools_->setWindowFlag(Qt::Window);
    devtools_->setWindowTitle(windowTitle() + QStringLiteral(" – Developer Tools"));
    devtools_->setPage(new QWebEnginePage(page()->profile(), devtools_));
    page()->setDevToolsPage(devtools_->page());
    devtools_->resize(900, 600);
  }
  devtools_->setVisible(!devtools_->isVisible());
}

}  // namespace shell
