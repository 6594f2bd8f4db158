// The application's fixed identity and the web application origin every address is formed from.
#pragma once

#include <filesystem>

#include <QString>
#include <QUrl>

namespace shell {

inline constexpr const char* kProductName = "Brevora";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "com.brevora.desktop";
inline constexpr const char* kDeepLinkScheme = "brevora";

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kScratchpadLabel = "scratchpad";

// BREVORA_WEB_ORIGIN from the environment (development, tests), else the origin built in.
QString web_origin();

// The application's data folder: models, the journal, a meeting's audio.
std::filesystem::path app_data_dir();

// Scheme, host and port of a URL, as the page's `location.origin` spells it.
QString origin_of(const QUrl& url);

}  // namespace shell
