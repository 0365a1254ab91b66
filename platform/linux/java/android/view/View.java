package android.view;

import android.content.Context;

/** Host stand-in for {@code android.view.View}: an object the library keeps as a view reference. */
public class View {
    private final Context context;

    public View(Context context) {
        this.context = context;
    }

    public Context getContext() {
        return context;
    }
}
