#pragma once
#define RELAY_BUF_SZ 8192
