"""Every algorithm parameter and the tool option it becomes: the one table.

Each row is (parameter, option, form). option None puts the value among the
positional arguments, in the table's order. form says how the parameter's
value becomes arguments:
  'raster'   a raster layer's GDAL source
  'vector'   a vector layer's file (a layer of another kind is written to a
             GeoPackage first), followed by --layer NAME when the file has
             several layers
  'field'    a field name
  'file'     a file
  'files'    one or more files
  'int', 'text'  the value as given; left out when empty
  (a, b, ...)    an enumeration: the chosen entry's name for the tool (None:
                 no option)
  'flag'     the option alone, when checked
  'output'   a file the tool writes (a file or raster destination)
An empty optional parameter, or an enumeration's first entry ("the tool's
default"), adds nothing, so the tool's default holds.
"""

TRAIN = (
    ('INPUT', None, 'raster'),                      # elm-train IMAGE
    ('TRAINING_RASTER', None, 'raster'),            # elm-train IMAGE GROUND_TRUTH
    ('TRAINING_VECTOR', '--training-vector', 'vector'),
    ('CLASS_FIELD', '--class-field', 'field'),
    ('NAME_FIELD', '--class-name-field', 'field'),
    ('MASK', '--mask', 'raster'),
    ('BAD_BANDS', '--bad-bands', 'text'),           # auto or a list, 1-4,103-112
    ('SPLIT', '--split', (None, 'pixels', 'by-polygon')),
    ('CLASS_WEIGHTS', '--class-weight', (None, 'balanced')),
    ('NEURONS', '--neurons', 'int'),
    ('SOLVER', '--solver', (None, 'cholesky', 'chain')),
    ('RIDGE', '--ridge', 'text'),                   # a number or auto
    ('SCALING', '--scaling', (None, 'global', 'band')),
    ('MULTICLASS', '--multiclass', (None, 'ovr', 'ovo')),
    ('SEED', '--seed', 'int'),
    ('CLASS_TABLE', '--classes', 'file'),          # value,name[,colour]
    ('OUTPUT_MODEL', '--model', 'output'),
    ('OUTPUT_REPORT', '--report', 'output'),
)

CLASSIFY = (
    ('MODELS', None, 'files'),                      # elm-predict MODEL.npz... IMAGE
    ('INPUT', None, 'raster'),
    ('MASK', '--mask', 'raster'),
    ('REFERENCE', '--ground-truth', 'raster'),
    ('SMOOTH', '--smooth', 'flag'),
    ('OUTPUT', '--map', 'output'),
    ('PROBABILITIES', '--probabilities', 'output'),
    ('CONFIDENCE', '--confidence', 'output'),
    ('OUTPUT_REPORT', '--report', 'output'),
)

EVALUATE = (
    ('MAP', '--evaluate', 'raster'),
    ('REFERENCE_RASTER', '--ground-truth', 'raster'),
    ('REFERENCE_VECTOR', '--ground-truth', 'vector'),
    ('CLASS_FIELD', '--class-field', 'field'),
    ('MODEL', '--model', 'file'),                   # its training pixels left out
    ('OUTPUT_REPORT', '--report', 'output'),
    ('CONFUSION', '--confusion', 'output'),
)

OPTIONS = {'train': TRAIN, 'classify': CLASSIFY, 'evaluate': EVALUATE}

# Vector layers in formats other than these are written to a GeoPackage
# before the tool reads them (OGR reads every one of these in place).
VECTOR_FORMATS = ['gpkg', 'shp', 'geojson', 'json', 'fgb', 'sqlite', 'gml', 'kml', 'tab', 'mif']
