/* elm_d.h: the ELM classifier plug-in as the host sees it.
 *
 * The host loads libelm.so, asks the query functions for the plug-in's
 * kind, texts and parameter slots, builds the 260-byte parameter block
 * (slot 0: 4 bytes, hidden neurons as decimal text; slot 1: 256 bytes,
 * training samples per class separated by ";") and calls run() once per
 * classification. The host services (global_data.h) are resolved from
 * the host process when the plug-in is loaded.
 *
 * Also declared here: the training-quota and sample-extraction stages
 * that run() drives, exported for callers that prepare a training set
 * themselves.
 */
#ifndef ELM_D_H
#define ELM_D_H

#include <glib.h>

#include "global_data.h"

#ifndef ELM_EXPORT
#define ELM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of classes of the current ground truth plus one; set by run()
 * and kept after it (0 before the first run). */
ELM_EXPORT extern guint32 nclases;

/* The shared 300-byte message buffer; allocated by run() for its
 * duration, null otherwise. Stages that print through it use a buffer of
 * their own when it is null. */
ELM_EXPORT extern char *mensaje;

/* ---- Descriptor and parameter block. Stateless; any order, any time. */

ELM_EXPORT guint32 ambito(void);             /* 3 */
ELM_EXPORT guint32 num_param(void);          /* 2 */
ELM_EXPORT guint32 parametros(guint8 param); /* slot width, 0 past the last */
ELM_EXPORT guint32 tamano_total_param(void); /* 260 */
/* Writes exactly parametros(param) bytes of the slot's default into data;
 * returns 0, or 1 (writing nothing) for a slot that does not exist. */
ELM_EXPORT guint8 parametro_data(guint8 param, guchar *data);
/* Each appends its text (and a NUL) after the text already in texto; the
 * caller leaves room: 4 bytes for the name and the version, 23 for the
 * author, 782 for the help text. All return 1. */
ELM_EXPORT gboolean plugin_name(gchar *texto);
ELM_EXPORT gboolean plugin_author(gchar *texto);
ELM_EXPORT gboolean plugin_version(gchar *texto);
ELM_EXPORT gboolean plugin_description(gchar *texto);

/* ---- The classification run.
 *
 * Classifies image1 (h x v pixels, b bands) with an ELM trained on pixels
 * drawn from ground_truth. On success returns 1, stores the new class map
 * (h * v classes, pixel order, malloc'd, owned by the caller) in
 * *clasificacion after freeing the map found there, clears the labels of
 * the drawn pixels in ground_truth, appends their positions to
 * "plugins/output/entMCN1.txt" and converts a PV image to BV in place.
 * On a failed training, or inputs it refuses, returns 4294967295 with
 * *fail = 1 and *clasificacion unchanged. image2 and segmentacion are
 * not used; param is read only. Not reentrant. */
ELM_EXPORT guint32 run(image_struct *image1, image_struct *image2, image_struct *ground_truth,
                       guint32 **clasificacion, guint32 **segmentacion, guchar *param, int *fail);

/* ---- Training quotas. ntrain[k] is the quota of class k + 1. */

/* Splits parametro in place at ";" and stores the k-th non-empty field,
 * read as atoi would (saturating outside int), in ntrain[k]; negatives
 * become 0. Entries past the last field keep their contents. */
ELM_EXPORT void parse_muestras_entrenamiento(char *parametro, int *ntrain, int num_clases);

/* Counts the ground truth's pixels per class and replaces every quota of
 * 0 or above the class's count by half the count; prints one line per
 * class. */
ELM_EXPORT void verifica_muestras_entrenamiento(int *ntrain, image_struct *ground_truth,
                                                int num_clases);

/* Spreads totalEntrenamiento evenly over the nclases - 1 labelled classes
 * into tamClasesEntrenamiento (nclases entries, entry 0 = 0); prints the
 * available and chosen counts and returns their sum. */
ELM_EXPORT int determinarNumeroEntrenamiento(int totalEntrenamiento, int *tamClasesEntrenamiento,
                                             int H, int V, double *etiquetas);

/* ---- Sample extraction. datos is BV (band k of pixel p at p + H*V*k);
 * P holds one row of B bands per sample; T one class number per sample. */

/* Draws totalEntrenamiento pixels within the per-class quotas, without
 * repetition, clearing each drawn pixel's label in etiquetas; appends the
 * positions to the sample log and prints the per-class counts. A class
 * gives at most the pixels it has and a label outside 0 .. nclases - 1 is
 * never drawn: the draw stops when no class can give more, logs only the
 * positions it drew and leaves the rows it could not fill zeroed. */
ELM_EXPORT void cargarEntrenamiento(int totalEntrenamiento, int *tamClasesEntrenamiento, int H,
                                    int V, int B, double *T, double *P, double *etiquetas,
                                    double *datos);

/* Every pixel in order becomes a test sample; prints the per-class counts.
 * A label outside 0 .. nclases - 1 is counted in no class and gets 0. */
ELM_EXPORT void cargarTest(int H, int V, int B, double *T, double *P, double *etiquetas,
                           double *datos);

#ifdef __cplusplus
}
#endif

#endif /* ELM_D_H */
