package com.kivaudio.sdk.video;

import android.graphics.Rect;
import android.hardware.Camera;
import android.view.View;
import java.util.Collections;
import java.util.List;

/**
 * The camera capturer: opens the front or back camera, turns its NV21 preview frames into I420
 * frames for a {@link CapturerObserver}, and answers the engine's camera controls. Results of the
 * controls: 0 done, -1 not possible (no camera open, unsupported, bad value).
 */
public class CameraCapturer {
    // Serialises start and stop; held while the preview thread is joined, which `lock` must never be.
    private final Object startStopLock = new Object();
    private final Object lock = new Object();
    private Camera camera;
    private CapturerObserver observer;
    private int orientation;
    private int width;
    private int height;
    private boolean faceMode;

    public CameraCapturer() {}

    /** Opens the camera facing as asked and starts feeding {@code observer}; false on failure. */
    public boolean startCapture(CapturerObserver observer, boolean frontCamera, int width, int height,
            int frameRate) {
        synchronized (startStopLock) {
            stop();
            return open(observer, frontCamera, width, height, frameRate);
        }
    }

    private boolean open(CapturerObserver observer, boolean frontCamera, int width, int height,
            int frameRate) {
        synchronized (lock) {
            int id = findCamera(frontCamera);
            Camera opened = id >= 0 ? Camera.open(id) : null;
            if (opened == null || width <= 0 || height <= 0) {
                if (opened != null) {
                    opened.release();
                }
                observer.onCapturerStarted(false);
                return false;
            }
            Camera.CameraInfo info = new Camera.CameraInfo();
            Camera.getCameraInfo(id, info);
            Camera.Parameters parameters = opened.getParameters();
            parameters.setPreviewSize(width, height);
            int fps = Math.max(1, frameRate) * 1000;
            parameters.setPreviewFpsRange(fps, fps);
            opened.setParameters(parameters);
            this.camera = opened;
            this.observer = observer;
            this.orientation = info.orientation;
            this.width = width;
            this.height = height;
            opened.setPreviewCallback(this::onPreviewFrame);
            opened.startPreview();
            observer.onCapturerStarted(true);
            return true;
        }
    }

    public void stopCapture() {
        synchronized (startStopLock) {
            stop();
        }
    }

    public boolean isCapturing() {
        synchronized (lock) {
            return camera != null;
        }
    }

    // The preview thread may be waiting for `lock` in its callback: it is joined outside it.
    private void stop() {
        Camera closing;
        CapturerObserver stopped;
        synchronized (lock) {
            closing = camera;
            stopped = observer;
            camera = null;
            observer = null;
            faceMode = false;
        }
        if (closing == null) {
            return;
        }
        closing.setPreviewCallback(null);
        closing.stopPreview();
        closing.release();
        stopped.onCapturerStopped();
    }

    private static int findCamera(boolean front) {
        int wanted = front ? Camera.CameraInfo.CAMERA_FACING_FRONT : Camera.CameraInfo.CAMERA_FACING_BACK;
        Camera.CameraInfo info = new Camera.CameraInfo();
        for (int i = 0; i < Camera.getNumberOfCameras(); i++) {
            Camera.getCameraInfo(i, info);
            if (info.facing == wanted) {
                return i;
            }
        }
        return -1;
    }

    // The camera's thread. NV21 (Y plane, then interleaved V/U) to packed I420.
    private void onPreviewFrame(byte[] data, Camera source) {
        CapturerObserver target;
        int w;
        int h;
        int rotation;
        synchronized (lock) {
            if (source != camera || observer == null) {
                return;
            }
            target = observer;
            w = width;
            h = height;
            rotation = orientation;
        }
        int chromaWidth = (w + 1) / 2;
        int chromaHeight = (h + 1) / 2;
        if (data == null || data.length < w * h + 2 * chromaWidth * chromaHeight) {
            return;
        }
        JavaI420Buffer buffer = JavaI420Buffer.allocate(w, h);
        buffer.getDataY().put(data, 0, w * h);
        byte[] u = new byte[chromaWidth * chromaHeight];
        byte[] v = new byte[chromaWidth * chromaHeight];
        int vu = w * h;
        for (int i = 0; i < chromaWidth * chromaHeight; i++) {
            v[i] = data[vu + 2 * i];
            u[i] = data[vu + 2 * i + 1];
        }
        buffer.getDataU().put(u);
        buffer.getDataV().put(v);
        target.onFrameCaptured(new VideoFrame(buffer, rotation, System.nanoTime()));
    }

    private Camera.Parameters parameters() {
        return camera != null ? camera.getParameters() : null;
    }

    public boolean isCameraZoomSupported() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            return p != null && p.isZoomSupported();
        }
    }

    public boolean isCameraTorchSupported() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            List<String> modes = p != null ? p.getSupportedFlashModes() : null;
            return modes != null && modes.contains(Camera.Parameters.FLASH_MODE_TORCH);
        }
    }

    public boolean isCameraFocusSupported() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            return p != null && p.getMaxNumFocusAreas() > 0;
        }
    }

    public boolean isCameraExposurePositionSupported() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            return p != null && p.getMaxNumMeteringAreas() > 0;
        }
    }

    public boolean isCameraAutoFocusFaceModeSupported() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            return p != null && p.getMaxNumDetectedFaces() > 0;
        }
    }

    /** The largest zoom ratio (1.0 = none); 1.0 without zoom, 0.0 without a camera. */
    public float getCameraMaxZoomFactor() {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            if (p == null) {
                return 0.0f;
            }
            if (!p.isZoomSupported()) {
                return 1.0f;
            }
            return p.getZoomRatios().get(p.getMaxZoom()) / 100.0f;
        }
    }

    /** Chooses the largest zoom step whose ratio does not exceed {@code factor}. */
    public int setCameraZoomFactor(float factor) {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            if (p == null || !p.isZoomSupported() || !(factor >= 1.0f)) {
                return -1;
            }
            List<Integer> ratios = p.getZoomRatios();
            int step = 0;
            for (int i = 0; i <= p.getMaxZoom() && i < ratios.size(); i++) {
                if (ratios.get(i) <= factor * 100.0f) {
                    step = i;
                }
            }
            p.setZoom(step);
            camera.setParameters(p);
            return 0;
        }
    }

    public int setCameraFocusPositionInPreview(View view, float x, float y) {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            Rect area = areaAt(view, x, y);
            if (p == null || area == null || p.getMaxNumFocusAreas() <= 0) {
                return -1;
            }
            p.setFocusAreas(Collections.singletonList(new Camera.Area(area, 1000)));
            camera.setParameters(p);
            return 0;
        }
    }

    public int setCameraExposurePosition(View view, float x, float y) {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            Rect area = areaAt(view, x, y);
            if (p == null || area == null || p.getMaxNumMeteringAreas() <= 0) {
                return -1;
            }
            p.setMeteringAreas(Collections.singletonList(new Camera.Area(area, 1000)));
            camera.setParameters(p);
            return 0;
        }
    }

    public int setCameraTorchOn(boolean on) {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            List<String> modes = p != null ? p.getSupportedFlashModes() : null;
            if (modes == null || !modes.contains(Camera.Parameters.FLASH_MODE_TORCH)) {
                return -1;
            }
            p.setFlashMode(on ? Camera.Parameters.FLASH_MODE_TORCH : Camera.Parameters.FLASH_MODE_OFF);
            camera.setParameters(p);
            return 0;
        }
    }

    public int setCameraAutoFocusFaceModeEnabled(boolean enabled) {
        synchronized (lock) {
            Camera.Parameters p = parameters();
            if (p == null || p.getMaxNumDetectedFaces() <= 0) {
                return -1;
            }
            if (enabled && !faceMode) {
                camera.startFaceDetection();
            } else if (!enabled && faceMode) {
                camera.stopFaceDetection();
            }
            faceMode = enabled;
            return 0;
        }
    }

    // A 100 x 100 area around (x, y) of the view, in the camera's -1000..1000 coordinates.
    private static Rect areaAt(View view, float x, float y) {
        if (view == null || view.getWidth() <= 0 || view.getHeight() <= 0 || x < 0 || y < 0
                || x > view.getWidth() || y > view.getHeight()) {
            return null;
        }
        int cx = Math.round(x / view.getWidth() * 2000.0f - 1000.0f);
        int cy = Math.round(y / view.getHeight() * 2000.0f - 1000.0f);
        int left = Math.max(-1000, Math.min(900, cx - 50));
        int top = Math.max(-1000, Math.min(900, cy - 50));
        return new Rect(left, top, left + 100, top + 100);
    }
}
