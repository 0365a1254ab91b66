package android.view;

import android.content.Context;

/** Host stand-in for {@code android.view.View}: an object the library keeps as a view reference. */
public class View {
    private final Context context;
    private int width;
    private int height;

    public View(Context context) {
        this.context = context;
    }

    public Context getContext() {
        return context;
    }

    /** Places the view; its size becomes (right - left) x (bottom - top). */
    public void layout(int left, int top, int right, int bottom) {
        synchronized (this) {
            width = Math.max(0, right - left);
            height = Math.max(0, bottom - top);
        }
    }

    public int getWidth() {
        synchronized (this) {
            return width;
        }
    }

    public int getHeight() {
        synchronized (this) {
            return height;
        }
    }
}
