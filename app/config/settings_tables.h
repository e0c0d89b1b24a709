#pragma once

#include <QStringList>
#include <array>
#include <span>

namespace zorv {

// Built-in data of the Russian-context split tunnel: the bypass domains and the app table.

struct RuApp {
  const char* id;  // app package identifier, reverse-domain form
  const char* label;
};

struct RuAppCategory {
  const char* name;
  std::span<const RuApp> apps;
};

// Domains of Russian services that go around the tunnel in the Russian context, in a fixed order.
extern const std::array<const char*, 104> kRuBypassDomains;

extern const std::array<RuAppCategory, 14> kRuAppCategories;

// Every app identifier of kRuAppCategories, in table order; a fresh list on each call.
QStringList kRuAppPackages();

}  // namespace zorv
