// The plug-in's two exported globals.
#include "elm_d.h"
#include "internal.hpp"

extern "C" {

ELM_EXPORT guint32 nclases = 0;
ELM_EXPORT char *mensaje = nullptr;

}  // extern "C"
