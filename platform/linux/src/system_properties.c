/*
 * Looks a property up in a text file of name=value lines and returns the length of the first
 * match, or 0 with an empty value.
 */
#include <sys/system_properties.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int __system_property_get(const char* name, char* value) {
  value[0] = '\0';
  const char* path = getenv("KIV_SYSTEM_PROPERTIES");
  if (name == NULL || path == NULL) return 0;
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  char line[512];
  size_t name_length = strlen(name);
  int length = 0;
  while (fgets(line, sizeof(line), file) != NULL) {
    /* Requiring '=' right after the name stops "a.b" from matching "a.bc=1". */
    if (strncmp(line, name, name_length) != 0 || line[name_length] != '=') continue;
    const char* v = line + name_length + 1;
    size_t n = strcspn(v, "\r\n");
    if (n > PROP_VALUE_MAX - 1) n = PROP_VALUE_MAX - 1;
    memcpy(value, v, n);
    value[n] = '\0';
    length = (int)n;
    break;
  }
  fclose(file);
  return length;
}
