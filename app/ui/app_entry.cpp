#include "app/ui/app_root.h"
#include "platform/core/async.h"
#include "platform/engine/app_entry.h"

// The engine view calls this once; the root comes back at once and fills in when start-up is done.
ZORV_APP_ENTRY(context) {
  if (!context || context->version != zorv::kAppEntryVersion || !context->messenger) return nullptr;
  zorv::AppEnvironment env;
  env.messenger = context->messenger;
  auto* root = new zorv::AppRoot(std::move(env), context->parent);
  zorv::detach(root->main(), QStringLiteral("app: start-up"));
  return root;
}
