// The GLaux interface has no code of its own: its functions are the platform's.
// Compiling its header here, first and alone, keeps it self-contained.
#include <rendlink/GLaux.h>
