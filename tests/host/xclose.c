/* Sends WM_DELETE_WINDOW to the window with id argv[1] (0x...) or to every window named argv[1],
   as a window manager's close button does. Exit 1 when no window matched. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int visit(Display* d, Window w, const char* name, Atom protocols, Atom del) {
  int hits = 0;
  char* wname = NULL;
  if (XFetchName(d, w, &wname) && wname) {
    if (strcmp(wname, name) == 0) {
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)del;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &ev);
      hits++;
    }
    XFree(wname);
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; i++) hits += visit(d, kids[i], name, protocols, del);
    if (kids) XFree(kids);
  }
  return hits;
}

int main(int argc, char** argv) {
  if (argc != 2) { fprintf(stderr, "usage: kt-host-xclose <window title>\n"); return 2; }
  Display* d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "no display\n"); return 2; }
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  if (strncmp(argv[1], "0x", 2) == 0) {
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = (Window)strtoul(argv[1], NULL, 16);
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)del;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  int hits = visit(d, DefaultRootWindow(d), argv[1], XInternAtom(d, "WM_PROTOCOLS", False),
                   XInternAtom(d, "WM_DELETE_WINDOW", False));
  XFlush(d);
  XCloseDisplay(d);
  return hits ? 0 : 1;
}
