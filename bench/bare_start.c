/* The anchor of bench_startup: the cheapest start of a program that
   answers, one line on standard output and a clean exit. */
#include <stdio.h>

int main(void) {
  puts("bare");
  return 0;
}
