/* global_data.h: the host's service library, as the ELM plug-in sees it.
 *
 * This is our stand-in for the host application's library: the nine
 * services a plug-in calls, with C linkage. Images are opaque handles;
 * the stand-in's own C++ interface for making them lives in standin.hpp.
 *
 * Sample layouts: PV keeps the bands of one pixel together (band k of
 * pixel p at p * bands + k); BV stores one plane per band (band k of
 * pixel p at p + width * height * k). Pixels are numbered row by row.
 */
#ifndef GLOBAL_DATA_H
#define GLOBAL_DATA_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct image_struct image_struct;

typedef enum { PV = 0, BV = 1 } data_type_enum;

/* Accuracy summary of a class map against a ground truth (fractions). */
typedef struct {
  gdouble OA;
  gdouble AA;
  gdouble Kappa;
  gdouble QD;
  gdouble AD;
} result_struct;

/* Shows one NUL-terminated text (ending in a line feed) in the host's log.
 * The text is copied; the caller may reuse its buffer at once. Returns 1. */
gint imprimir_mensaje(const gchar *text);

guint32 get_image_width(image_struct *image);
guint32 get_image_height(image_struct *image);
guint32 get_image_bands(image_struct *image);
data_type_enum get_image_data_type(image_struct *image);

/* Reorders a PV image in place to BV. An image already in BV is left
 * alone and a note is written to error (300 bytes, NUL-terminated).
 * Returns 1 when the image was converted, 0 otherwise. */
gint exchange_pv_bv(image_struct *image, gchar *error);

/* Samples of an image in its current layout, or the labels of a ground
 * truth (one double per pixel). Valid until the image is destroyed. */
gdouble *get_image_data(image_struct *image);

/* Number of classes of a ground truth, label 0 (unlabelled) not counted. */
guint32 image_classes_number(image_struct *image);

/* Fills *resultados with OA, AA, Kappa, QD and AD of map (width * height
 * classes, pixel order) against the ground truth, over the pixels whose
 * label truncates to 1 .. image_classes_number(ground_truth). When puntos
 * is not null, only the n pixel positions it lists are scored.
 *
 * The confusion matrix covers the categories 0 .. K (K the classes
 * number): rows are reference classes, columns the map's classes. A map
 * value of 0 or above K lands in column 0 and counts as a miss.
 *
 * Returns the (K + 1) x (K + 1) counts, row-major, owned by the ground
 * truth and valid until the next call on it or its destruction; null when
 * an argument is null. */
guint32 *matriz_confusion(image_struct *ground_truth, guint32 *map, guint32 *puntos, gint n,
                          result_struct *resultados);

#ifdef __cplusplus
}
#endif

#endif /* GLOBAL_DATA_H */
