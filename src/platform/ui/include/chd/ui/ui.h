// The user-interface layer: the message manager and the session transcript.
#ifndef UI_UI_H
#define UI_UI_H

#include "chd/ui/scrib_transcript_ostream.h"
#include "chd/ui/ui_message_mgr.h"

#endif
