// The application records that fill the application table, one line each.
#pragma once

#include "app/app.h"
