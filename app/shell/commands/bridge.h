// The command bridge: pages POST to "brevora-ipc://<window token>/<command>" with the JSON
// arguments percent-encoded in a request header; the answer is {"ok": value} or {"error": text}.
#pragma once

#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include "shell/commands/shell_command.h"

namespace shell {

class Shell;

inline constexpr const char* kBridgeScheme = "brevora-ipc";
inline constexpr const char* kArgsHeader = "X-Brevora-Args";

// Registers the bridge's URL scheme; must run before the application object exists.
void register_bridge_scheme();

// The script every page of a window gets at document creation: the `window.brevora` API.
QString bridge_script(const QString& window_token);

class Bridge final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  explicit Bridge(Shell& shell);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  Shell& shell_;
  std::vector<ShellCommand> shell_commands_;
};

}  // namespace shell
