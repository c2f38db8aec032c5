/* libreriaFunciones.h: the ELM plug-in's function library.
 *
 * Storage convention: every matrix is a dense array of double stored row
 * by row with no gap; element (i, j) of an R x C matrix is at i * C + j.
 * Orientations are part of the interface:
 *   patterns P          samples x bands
 *   coded targets T     output neurons x samples
 *   input weights       hidden neurons x inputs
 *   hidden layer H      hidden neurons x samples
 *   output weights      hidden neurons x output neurons
 *   network outputs Y   samples x output neurons
 * The caller allocates every array an operation reads or writes, unless
 * the operation says it returns a new one.
 */
#ifndef LIBRERIA_FUNCIONES_H
#define LIBRERIA_FUNCIONES_H

#include <glib.h>

#ifndef ELM_EXPORT
#define ELM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sample log. Appends tam values to fichero, "%f\n" each. */
ELM_EXPORT void guardarDatos(const char *fichero, double *matriz, int tam);

/* ---- Feature scaling and target coding. */
ELM_EXPORT double buscaMaximoELM(double *M, int size); /* start 2.2250738585072014e-308 */
ELM_EXPORT double buscaMinimoELM(double *M, int size); /* start 1.7976931348623157e+308 */
ELM_EXPORT double buscaMaximo2(double *M, int size);
ELM_EXPORT double buscaMinimo2(double *M, int size);
/* M[i] = (M[i] - minimo) / (maximo - minimo), in place. */
ELM_EXPORT void escalarMatriz(double *M, int size, double maximo, double minimo);
/* Codes labels T (NumeroDatos) as +1/-1 targets in tempT (one row per
 * output neuron); tempT must come zero-filled. */
ELM_EXPORT void procesarTargets(double *T, double *tempT, double *etiquetas, int NumeroDatos,
                                int NumeroNeuronasSalida);

/* ---- Matrix kernels. C (m x n) = op(A) * op(B), inner dimension p; a
 * flag of 1 transposes, anything else takes the matrix as stored. */
ELM_EXPORT void producto_lapack(double *A, double *B, double *C, int m, int p, int n, int transA,
                                int transB);
/* B[i] += A[i] for i < n. */
ELM_EXPORT void suma_lapack(double *A, double *B, int n);

/* ---- Activations: H[i] = f(tempH[i]) for i < m, one message per call. */
ELM_EXPORT void sigmoide(double *H, double *tempH, int m);       /* 1 / (1 + exp(-x)) */
ELM_EXPORT void seno(double *H, double *tempH, int m);           /* sin(x) */
ELM_EXPORT void tangenteh(double *H, double *tempH, int m);      /* tanh(x) */
ELM_EXPORT void activacionEELM(double *H, double *tempH, int m); /* exp(-x * x) */
/* Code 1 sigmoide, 2 seno, 3 tangenteh, 4 activacionEELM; any other code
 * does nothing. */
ELM_EXPORT void funcActivacion(int FUNC_ACTIVATION, double *H, double *tempH, int size);
/* Compares two doubles for qsort: their difference truncated to int. */
ELM_EXPORT int qSortComparar(const void *A, const void *B);

/* ---- Pseudo-inverse. Returns a new columnas x filas array (free()) or,
 * with *fallo set to 1, null. */
ELM_EXPORT double *pseudoinversa(double *G, int filas, int columnas, int *fallo);
/* Writes the n x m pseudo-inverse of A (m x n) into B. */
ELM_EXPORT void pinv_chol(double *A, double *B, int m, int n);

/* ---- ELM training and classification (L hidden, K output, d input). */
ELM_EXPORT void entrenamientoELM(double *Y, int NumeroDatosEntrenamiento, int NumeroNeuronasOcultas,
                                 int NumeroNeuronasSalida, int NumeroNeuronasEntrada, double *T,
                                 double *P, double *PesosEntrada, double *PesosSalida,
                                 double *DesviacionesNeuronasOcultas, int N, int tipo, char *fPesos,
                                 char *fDesviaciones, int *fallo);
ELM_EXPORT void clasificacionELM(double *Ytest, int NumeroDatosTest, int NumeroNeuronasOcultas,
                                 int NumeroNeuronasSalida, int NumeroNeuronasEntrada, double *testP,
                                 double *PesosEntrada, double *PesosSalida,
                                 double *DesviacionesNeuronasOcultas, int N);

/* ---- Evaluation. calculaPrecision writes, per sample, the reference
 * class decoded from T (1 .. K, or -1) and the winning output of Y (1 .. K,
 * or 0 when none exceeds -1000). imprimePrecision prints the six-line
 * accuracy block through its own buffer; a reference class outside 1 .. K
 * counts among the unchecked samples. */
ELM_EXPORT void calculaPrecision(int NumeroDatos, int NumeroNeuronasSalida, double *T, double *Y,
                                 int *realidad, int *clasificacion);
ELM_EXPORT void imprimePrecision(int *realidad, int *clasificacion, int NumeroDatos,
                                 int NumeroNeuronasSalida);

/* ---- Spatial smoothing of a class map (H x V, row by row), in place. */
ELM_EXPORT void spacialSmoothing(int *mapa, int H, int V, int NumeroNeuronasSalida);
ELM_EXPORT void spacialSmoothing3(int *mapa, int *mapa2, int *mapa3, int H, int V,
                                  int NumeroNeuronasSalida);

/* ---- Class-map images. Both end the process (status 1) when the file
 * cannot be opened. */
ELM_EXPORT void save_imagen_color(int *clasificacion, const char *fichero, int h, int v, int b);
ELM_EXPORT void crear_imagen(int V, int H, int *clasificacion, const char *nombre, guint32 nclases);

/* ---- Data and result files. The writers report a file they cannot open
 * on standard error and return; a negative tam transfers nothing.
 * cargarAleatorios (status 1) and leeDatos (status 255) end the process
 * when their file cannot be opened. leeDatos has no capacity argument:
 * matriz must hold every integer in the file. */
ELM_EXPORT void guardarAleatorios(const char *fichero, double *matriz, int tam); /* tam bytes */
ELM_EXPORT void cargarAleatorios(const char *fichero, double *matriz, int tam);  /* tam bytes */
ELM_EXPORT void leeDatos(const char *fichero, int *matriz);
ELM_EXPORT void guardarDatosClasificacion(const char *fichero, int *matriz, int tam);
ELM_EXPORT void guardarPrecisiones(const char *fichero, double pEnt, double tEnt, double pClas,
                                   double tClas);

#ifdef __cplusplus
}
#endif

#endif /* LIBRERIA_FUNCIONES_H */
