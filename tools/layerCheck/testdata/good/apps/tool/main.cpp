#include "apps/tool/tool.h"
