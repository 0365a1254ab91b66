package android.view;

import android.content.Context;

/** Host stand-in for {@code android.view.SurfaceView}: a view without a drawing surface. */
public class SurfaceView extends View {
    public SurfaceView(Context context) {
        super(context);
    }
}
