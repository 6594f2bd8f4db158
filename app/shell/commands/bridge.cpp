/*
 * Carries commands from pages to the program over a custom URL scheme. A request names its window
 * by the token in the host and its command in the path; it is authorized before its arguments are
 * decoded, and only then looked up, first among the capture commands and then among the shell's.
 * Synchronous commands answer within the call, while asynchronous ones run as tasks and hand their
 * result back to the bridge's thread, where the job is answered.
 */
#include "shell/commands/bridge.h"

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "capture/commands.h"
#include "capture/json_input.h"
#include "shell/command_permissions.h"
#include "shell/commands/shell_objects.h"
#include "shell/qt_app_handle.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

void reply(QWebEngineUrlRequestJob* job, const ShellResult& result) {
  nlohmann::ordered_json body;
  if (result) body["ok"] = *result;
  else body["error"] = result.error();
  // The job reads the buffer after this function has returned, so the buffer is a child of the job
  // and is deleted with it.
  auto* buffer = new QBuffer(job);
  // Text that is not valid UTF-8, such as a file name in an error, gets replacement characters;
  // the default handler would throw.
  buffer->setData(QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  job->reply("application/json", buffer);
}

std::expected<nlohmann::json, std::string> decode_args(const QWebEngineUrlRequestJob& job, const std::string& command) {
  const auto headers = job.requestHeaders();
  const auto it = headers.find(kArgsHeader);
  // A call without arguments decodes to {}, so handlers see an object and not null.
  if (it == headers.end() || it->isEmpty()) return nlohmann::json::object();
  const auto text = QByteArray::fromPercentEncoding(*it).toStdString();
  if (auto nesting = app::check_json_nesting(text); !nesting)
    return std::unexpected("invalid args for command " + command + ": " + nesting.error());
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return std::unexpected("invalid args for command " + command + ": not JSON");
  return args;
}

}  // namespace

void register_bridge_scheme() {
  QWebEngineUrlScheme scheme(kBridgeScheme);
  // Host syntax gives the URL a host part, which is where the window token travels.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString bridge_script(const QString& window_token) {
  QFile file(QStringLiteral(":/brevora/bridge.js"));
  file.open(QIODevice::ReadOnly);
  // The token is written into the script, so each window needs a script of its own; requestStarted
  // finds the window again by that token.
  return QString::fromUtf8(file.readAll())
      .replace(QStringLiteral("__ENDPOINT__"), QStringLiteral("%1://%2/").arg(kBridgeScheme, window_token));
}

Bridge::Bridge(Shell& shell) : shell_(shell) {
  for (auto group : {event_commands, app_commands, window_commands, webview_commands, path_commands, opener_commands,
                     deep_link_commands, image_commands, menu_commands, tray_commands, resource_commands})
    for (auto& command : group()) shell_commands_.push_back(std::move(command));
}

void Bridge::requestStarted(QWebEngineUrlRequestJob* job) {
  // Links, images and forms cannot call commands.
  if (job->requestMethod() != "POST") return job->fail(QWebEngineUrlRequestJob::RequestDenied);
  // The path "/event%3Aemit" becomes "event:emit": the leading slash is dropped and the escapes
  // are decoded.
  const std::string command = QUrl::fromPercentEncoding(job->requestUrl().path().mid(1).toUtf8()).toStdString();
  auto* window = shell_.window_by_token(job->requestUrl().host());
  if (!window) return reply(job, std::unexpected("command " + command + " not allowed: unknown window"));
  if (auto allowed = authorize(shell_.capability(), {window->label(), job->initiator()}, command); !allowed)
    return reply(job, std::unexpected(allowed.error()));
  auto args = decode_args(*job, command);
  if (!args) return reply(job, std::unexpected(args.error()));

  for (const auto& capture_command : app::capture_commands()) {
    if (capture_command.name != command) continue;
    if (!capture_command.asynchronous) return reply(job, capture_command.run(*shell_.handle(), *args));
    // The task outlives this call, so it takes copies of the function, the handle and the
    // arguments. The job pointer is only carried along and is first tested in the queued call.
    shell_.runtime().start([this, job = QPointer(job), run = capture_command.run, handle = shell_.handle(), args = *args] {
      auto result = run(*handle, args);
      // The page may have gone meanwhile; then the job has too.
      QMetaObject::invokeMethod(this, [job, result = std::move(result)] { if (job) reply(job, result); }, Qt::QueuedConnection);
    });
    return;
  }
  for (const auto& shell_command : shell_commands_) {
    if (shell_command.name != command) continue;
    CallContext call{shell_, *window};
    return reply(job, shell_command.run(call, *args));
  }
  // Reached by a name that a granted group covers but no table holds, such as "event:nothing"; a
  // name outside the grants was refused earlier.
  reply(job, std::unexpected("command " + command + " not found"));
}

}  // namespace shell
