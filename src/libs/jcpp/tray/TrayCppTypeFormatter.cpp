// The formatter is a template; this unit keeps its header compiling on its own.
#include "jcpp/tray/TrayCppTypeFormatter.h"
