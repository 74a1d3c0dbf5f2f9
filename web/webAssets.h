// The page's static files, built into the program (webEmbed.cmake writes
// webAssets.cpp from web/static at build time), so dacqweb serves the same
// page wherever it is started from.
#pragma once

#include <cstddef>

struct WebAsset {
  const char* path;  // "/index.html", "/app.js", ...
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset web_assets[];
extern const std::size_t web_asset_count;
