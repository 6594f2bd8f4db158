/*
 * Computes the web origin, the data folder and a URL's origin afresh on each call, keeping no
 * state.
 */
#include "shell/shell_config.h"

#include <QByteArray>
#include <QStandardPaths>

namespace shell {

QString web_origin() {
  const QByteArray from_env = qgetenv("BREVORA_WEB_ORIGIN");
  // An empty variable counts as unset.
  QString origin = from_env.isEmpty() ? QStringLiteral(BREVORA_DEFAULT_WEB_ORIGIN) : QString::fromUtf8(from_env);
  while (origin.endsWith('/')) origin.chop(1);
  return origin;
}

std::filesystem::path app_data_dir() {
  return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) /
         kIdentifier;
}

QString origin_of(const QUrl& url) {
  // A URL without a host, such as about:blank, yields the text "null".
  if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("null");
  return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString(QUrl::FullyEncoded);
}

}  // namespace shell
