// The plug-in's descriptor: kind, parameter slots and the texts the host
// shows. Stateless; every call answers the same.
#include <cstring>

#include "elm_d.h"
#include "internal.hpp"

namespace {

// Width of each parameter slot, indexed by slot number.
constexpr guint32 kSlotWidths[] = {4, 256};

// The literal is split because a hex escape takes in every hex digit that follows: unsplit, \xAD
// and the next letter "a" would be read as one escape too large for a char.
const char kAuthor[] =
    "Mar\xC3\xAD"
    "a Fern\xC3\xA1"
    "ndez Ruiz";  // 22 bytes of UTF-8

const char kHelp[] =
    "Extreme learning machines are feedforward\n"
    " neural network for classification or regression\n"
    " with a single layer of hidden nodes.\n"
    "\n"
    "Parameters:\n"
    "\t\xC2\xB7 Hidden layer neurons: The number of neurons to use in\n"
    "                     the hidden layer. The default value\n"
    "                     is 500.\n"
    "\t\xC2\xB7 Training samples per class: The number of training samples per\n"
    "                     class. The values must be\n"
    "                      separated by a semicolon. If it is\n"
    "                      specified a zero value or a negative\n"
    "                      value, then it will be used the half\n"
    "                      of the available data for this class.\n"
    "                      For all classes whose value is not\n"
    "                      specified it will use half of the\n"
    "                      available.\n";

// sizeof counts the closing NUL, hence the - 1. Callers reserve 23 and 782 bytes by the header, so
// a longer text would overrun their buffers; these checks stop the build first.
static_assert(sizeof(kAuthor) - 1 == 22, "the author credit is 22 bytes");
static_assert(sizeof(kHelp) - 1 == 781, "the help text is 781 bytes");

// strcat looks for the end of the present text, so texto must already hold a NUL-terminated
// string, if only an empty one. The room left is not checked here.
gboolean append(gchar *texto, const char *text) {
  std::strcat(texto, text);
  return 1;
}

}  // namespace

extern "C" {

ELM_EXPORT guint32 ambito(void) { return 3; }

ELM_EXPORT guint32 num_param(void) { return sizeof kSlotWidths / sizeof kSlotWidths[0]; }

ELM_EXPORT guint32 parametros(guint8 param) { return param < num_param() ? kSlotWidths[param] : 0; }

// Gives 4 + 256 = 260. The slots lie back to back in the block: run() reads slot 1 right after the
// 4 bytes of slot 0.
ELM_EXPORT guint32 tamano_total_param(void) {
  guint32 total = 0;
  for (guint8 p = 0; p < num_param(); ++p) total += parametros(p);
  return total;
}

ELM_EXPORT guint8 parametro_data(guint8 param, guchar *data) {
  // One entry per slot, in the order of kSlotWidths; a slot added there needs its default here
  // too. "500" and its NUL fill the 4 bytes of slot 0 exactly.
  const char *defaults[] = {"500", ""};
  if (param >= num_param()) return 1;
  // Bounded copy: the default text, then NUL bytes up to the slot's width.
  std::strncpy(reinterpret_cast<char *>(data), defaults[param], parametros(param));
  // Zero means success here, unlike the text functions below, which return 1.
  return 0;
}

ELM_EXPORT gboolean plugin_name(gchar *texto) { return append(texto, "ELM"); }
ELM_EXPORT gboolean plugin_author(gchar *texto) { return append(texto, kAuthor); }
ELM_EXPORT gboolean plugin_version(gchar *texto) { return append(texto, "1.0"); }
ELM_EXPORT gboolean plugin_description(gchar *texto) { return append(texto, kHelp); }

}  // extern "C"
