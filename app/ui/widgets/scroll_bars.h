#pragma once

class QAbstractScrollArea;

namespace zorv {

// Gives `area` the app's scroll bars: thin, a grey rounded handle on a clear track, no arrow
// buttons.
void useThinScrollBars(QAbstractScrollArea* area);

}  // namespace zorv
