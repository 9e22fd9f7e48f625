/* hello: the smallest console program. */
#include "console.h"

int main(void) {
  console_init();
  console_puts("Hello from the Mirlet guest.\n");
  return 0;
}
