#include "envrelay.h"
#include "platform.h"
int main(int, char **) { return 0; }
