// A top-level window showing one web page. Closing it only hides it.
#pragma once

#include <QMainWindow>
#include <QString>

#include "shell/windows/resource_table.h"
#include <QUrl>

class QWebEngineProfile;
class QWebEngineView;
class QWebEnginePage;

namespace shell {

struct WindowSettings {
  QString label;
  QString title;
  QSize inner_size;
  QSize min_inner_size;
  QUrl address;  // loaded by the shell once the page's scripts are in place
};

class BrowserWindow final : public QMainWindow {
  Q_OBJECT

 public:
  // `token` names the window on the bridge. Every frame in the window learns it, whatever its
  // origin (the bridge script runs in all of them, so a foreign frame gets a refusal rather than
  // silence): it is no secret. What a call may do is decided from the request's initiator origin
  // and this window's label, never from the token.
  BrowserWindow(const WindowSettings& settings, QWebEngineProfile* profile, const QString& token);

  const QString& label() const { return label_; }
  const QString& token() const { return token_; }
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  // The native objects of the page now shown; emptied whenever a new page loads.
  ResourceTable& resources() { return resources_; }
  // Opens the page's developer tools in a window of their own, or hides them again.
  void toggle_devtools();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QString label_;
  QString token_;
  QWebEngineView* view_;
  QWebEngineView* devtools_ = nullptr;
  ResourceTable resources_;
  QSize initial_inner_size_;  // applied at the first show, once the menu bar is in place
};

}  // namespace shell
