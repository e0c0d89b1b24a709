#pragma once

#include "platform/engine/binary_messenger.h"

#include <QtGlobal>
#include <cstdint>

class QWidget;

namespace zorv {

// The contract between the engine view and the App library: the library exports one C
// function named kAppEntrySymbol that takes the context below and returns its root widget
// (or nullptr when it cannot start). The view owns the widget from then on. The library
// creates its client channels on `messenger`, the App side of the engine's pipe; messages it
// sends during the call are delivered once the event loop runs, after the host has
// registered its channels.
inline constexpr std::uint32_t kAppEntryVersion = 1;
inline constexpr char kAppEntrySymbol[] = "zorv_app_entry";

struct AppEntryContext {
  std::uint32_t version = kAppEntryVersion;  // a library built for another version returns nullptr
  BinaryMessenger* messenger = nullptr;
  QWidget* parent = nullptr;  // the view that will host the root widget
};

using AppEntryFunction = QWidget* (*)(const AppEntryContext* context);

}  // namespace zorv

// Defines the entry function in the App library:
//   ZORV_APP_ENTRY(context) { ... return root; }
#define ZORV_APP_ENTRY(context) \
  extern "C" Q_DECL_EXPORT QWidget* zorv_app_entry(const zorv::AppEntryContext* context)
