#pragma once
#include "apps/tool/tool.h"
