#pragma once

class QCoreApplication;

namespace zorv::desktop {

// SIGINT and SIGTERM end the event loop cleanly (QCoreApplication::quit on the main thread)
// instead of killing the process where it stands.
void quitOnTerminationSignals(QCoreApplication& app);

}  // namespace zorv::desktop
