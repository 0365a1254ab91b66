package android.hardware;

import android.graphics.Rect;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Host stand-in for {@code android.hardware.Camera}: a back camera (id 0, with torch) and a front
 * camera (id 1, with face detection), both with zoom, focus and metering areas. There is no
 * sensor: once the preview starts, a thread delivers a moving NV21 test pattern of the preview
 * size at the preview rate. The pattern's luma at (x, y) of frame n is (x + y + n) mod 256;
 * chroma is 128 (grey).
 */
public class Camera {
    /** Which way a camera faces and how its picture is turned. */
    public static class CameraInfo {
        public static final int CAMERA_FACING_BACK = 0;
        public static final int CAMERA_FACING_FRONT = 1;
        public int facing;
        public int orientation;
    }

    public interface PreviewCallback {
        void onPreviewFrame(byte[] data, Camera camera);
    }

    /** A focus or metering area in -1000..1000 coordinates. */
    public static class Area {
        public Rect rect;
        public int weight;

        public Area(Rect rect, int weight) {
            this.rect = rect;
            this.weight = weight;
        }
    }

    public final class Size {
        public int width;
        public int height;

        Size(int width, int height) {
            this.width = width;
            this.height = height;
        }
    }

    /** A copy of the camera's settings; {@link Camera#setParameters} applies it. */
    public final class Parameters {
        public static final String FLASH_MODE_OFF = "off";
        public static final String FLASH_MODE_TORCH = "torch";

        int previewWidth = 640;
        int previewHeight = 480;
        int minFps = 15000;
        int maxFps = 15000;
        int zoom;
        String flashMode = FLASH_MODE_OFF;
        List<Area> focusAreas;
        List<Area> meteringAreas;

        Parameters copy() {
            Parameters p = new Parameters();
            p.previewWidth = previewWidth;
            p.previewHeight = previewHeight;
            p.minFps = minFps;
            p.maxFps = maxFps;
            p.zoom = zoom;
            p.flashMode = flashMode;
            p.focusAreas = focusAreas;
            p.meteringAreas = meteringAreas;
            return p;
        }

        public void setPreviewSize(int width, int height) {
            previewWidth = width;
            previewHeight = height;
        }

        public Size getPreviewSize() {
            return new Size(previewWidth, previewHeight);
        }

        public void setPreviewFpsRange(int min, int max) {
            minFps = min;
            maxFps = max;
        }

        public boolean isZoomSupported() {
            return true;
        }

        public int getMaxZoom() {
            return MAX_ZOOM;
        }

        /** Ratio x 100 of each zoom step: 100, 110, ... 400. */
        public List<Integer> getZoomRatios() {
            List<Integer> ratios = new ArrayList<>();
            for (int i = 0; i <= MAX_ZOOM; i++) {
                ratios.add(100 + 10 * i);
            }
            return ratios;
        }

        public void setZoom(int value) {
            if (value < 0 || value > MAX_ZOOM) {
                throw new IllegalArgumentException("zoom " + value);
            }
            zoom = value;
        }

        public int getZoom() {
            return zoom;
        }

        public List<String> getSupportedFlashModes() {
            return facing == CameraInfo.CAMERA_FACING_BACK ? List.of(FLASH_MODE_OFF, FLASH_MODE_TORCH) : null;
        }

        public void setFlashMode(String mode) {
            flashMode = mode;
        }

        public String getFlashMode() {
            return flashMode;
        }

        public int getMaxNumFocusAreas() {
            return 1;
        }

        public void setFocusAreas(List<Area> areas) {
            focusAreas = areas != null ? Collections.unmodifiableList(new ArrayList<>(areas)) : null;
        }

        public List<Area> getFocusAreas() {
            return focusAreas;
        }

        public int getMaxNumMeteringAreas() {
            return 1;
        }

        public void setMeteringAreas(List<Area> areas) {
            meteringAreas = areas != null ? Collections.unmodifiableList(new ArrayList<>(areas)) : null;
        }

        public List<Area> getMeteringAreas() {
            return meteringAreas;
        }

        public int getMaxNumDetectedFaces() {
            return facing == CameraInfo.CAMERA_FACING_FRONT ? 5 : 0;
        }
    }

    private static final int MAX_ZOOM = 30;
    private static final Object OPEN_LOCK = new Object();
    private static final boolean[] OPEN = new boolean[2];

    private final int id;
    private final int facing;
    private final Object lock = new Object();
    private Parameters parameters;
    private PreviewCallback callback;
    private Thread previewThread;
    private boolean previewing;
    private boolean faceDetection;
    private boolean released;

    private Camera(int id) {
        this.id = id;
        this.facing = id == 0 ? CameraInfo.CAMERA_FACING_BACK : CameraInfo.CAMERA_FACING_FRONT;
        this.parameters = new Parameters();
    }

    public static int getNumberOfCameras() {
        return 2;
    }

    public static void getCameraInfo(int id, CameraInfo info) {
        if (id < 0 || id >= 2) {
            throw new RuntimeException("no camera " + id);
        }
        info.facing = id == 0 ? CameraInfo.CAMERA_FACING_BACK : CameraInfo.CAMERA_FACING_FRONT;
        info.orientation = 0;
    }

    /** Like the platform, a camera that is already open cannot be opened again. */
    public static Camera open(int id) {
        if (id < 0 || id >= 2) {
            throw new RuntimeException("no camera " + id);
        }
        synchronized (OPEN_LOCK) {
            if (OPEN[id]) {
                throw new RuntimeException("Fail to connect to camera service");
            }
            OPEN[id] = true;
        }
        return new Camera(id);
    }

    /** How many cameras are open now (for tests). */
    public static int openCameraCount() {
        synchronized (OPEN_LOCK) {
            return (OPEN[0] ? 1 : 0) + (OPEN[1] ? 1 : 0);
        }
    }

    public Parameters getParameters() {
        synchronized (lock) {
            return parameters.copy();
        }
    }

    public void setParameters(Parameters p) {
        synchronized (lock) {
            parameters = p.copy();
        }
    }

    public void setPreviewCallback(PreviewCallback cb) {
        synchronized (lock) {
            callback = cb;
        }
    }

    public void startPreview() {
        synchronized (lock) {
            if (released || previewing) {
                return;
            }
            previewing = true;
            previewThread = new Thread(this::runPreview, "CameraPreview" + id);
            previewThread.setDaemon(true);
            previewThread.start();
        }
    }

    public void stopPreview() {
        Thread thread;
        synchronized (lock) {
            previewing = false;
            thread = previewThread;
            previewThread = null;
            lock.notifyAll();
        }
        if (thread != null && thread != Thread.currentThread()) {
            try {
                thread.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    public void startFaceDetection() {
        synchronized (lock) {
            if (faceDetection) {
                throw new RuntimeException("face detection is already running");
            }
            faceDetection = true;
        }
    }

    public void stopFaceDetection() {
        synchronized (lock) {
            faceDetection = false;
        }
    }

    public void release() {
        stopPreview();
        synchronized (lock) {
            if (released) {
                return;
            }
            released = true;
        }
        synchronized (OPEN_LOCK) {
            OPEN[id] = false;
        }
    }

    private void runPreview() {
        long next = System.nanoTime();
        for (int n = 0; ; n++) {
            int width;
            int height;
            int fps;
            PreviewCallback cb;
            synchronized (lock) {
                if (!previewing) {
                    return;
                }
                width = parameters.previewWidth;
                height = parameters.previewHeight;
                fps = Math.max(1, parameters.maxFps / 1000);
                cb = callback;
            }
            if (cb != null && width > 0 && height > 0) {
                cb.onPreviewFrame(pattern(width, height, n), this);
            }
            next += 1_000_000_000L / fps;
            synchronized (lock) {
                long waitNs;
                while (previewing && (waitNs = next - System.nanoTime()) > 0) {
                    try {
                        lock.wait(waitNs / 1_000_000, (int) (waitNs % 1_000_000));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }
    }

    private static byte[] pattern(int width, int height, int n) {
        int chroma = 2 * ((width + 1) / 2) * ((height + 1) / 2);
        byte[] data = new byte[width * height + chroma];
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                data[y * width + x] = (byte) (x + y + n);
            }
        }
        java.util.Arrays.fill(data, width * height, data.length, (byte) 128);
        return data;
    }
}
