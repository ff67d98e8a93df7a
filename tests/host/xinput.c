/* Drives the keyboard and pointer of an X display through XTEST, for the live window test:
     kt-host-xinput focus 0xID | type TEXT | key KEYSYM | click X Y
   Each argument group runs in order; exit 1 on an unknown command or window. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void press(Display* d, KeySym ks) {
  KeyCode kc = XKeysymToKeycode(d, ks);
  if (!kc) return;
  int shift = XkbKeycodeToKeysym(d, kc, 0, 0) != ks;
  KeyCode sh = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, sh, True, 0);
  XTestFakeKeyEvent(d, kc, True, 0);
  XTestFakeKeyEvent(d, kc, False, 0);
  if (shift) XTestFakeKeyEvent(d, sh, False, 0);
  XFlush(d);
  usleep(15000);
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "no display\n"); return 1; }
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "focus") && i + 1 < argc) {
      Window w = (Window)strtoul(argv[++i], NULL, 0);
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    } else if (!strcmp(argv[i], "type") && i + 1 < argc) {
      for (const char* p = argv[++i]; *p; p++) {
        char name[2] = {*p, 0};
        KeySym ks = *p == '@' ? XK_at : *p == '-' ? XK_minus : *p == '.' ? XK_period : *p == ' ' ? XK_space : XStringToKeysym(name);
        press(d, ks);
      }
    } else if (!strcmp(argv[i], "key") && i + 1 < argc) {
      press(d, XStringToKeysym(argv[++i]));
    } else if (!strcmp(argv[i], "click") && i + 2 < argc) {
      int x = atoi(argv[i + 1]), y = atoi(argv[i + 2]);
      i += 2;
      XTestFakeMotionEvent(d, -1, x, y, 0);
      XTestFakeButtonEvent(d, 1, True, 0);
      XTestFakeButtonEvent(d, 1, False, 0);
    } else {
      fprintf(stderr, "unknown: %s\n", argv[i]);
      return 1;
    }
    XFlush(d);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
