package com.kivaudio.sdk.test;

import static org.hamcrest.CoreMatchers.equalTo;
import static org.junit.Assert.assertArrayEquals;

import android.app.ActivityThread;
import android.app.Application;
import android.content.ContentResolver;
import android.provider.Settings;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.Supplier;
import org.junit.After;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/**
 * The device information the library collects through the system properties and JNI, read back
 * after each collection. Each case is a device: its properties, its Application and its Android
 * id.
 */
public class DeviceInfoTest {
    private static final String NOTHING = "nothing";
    private static final String BOGUS_ANDROID_ID = "9774d56d682e549c";
    private static final String ID = "3f2a9c0e1b7d4a65";
    private static final String PACKAGE = "com.example.voicecall";

    private static String[] infoBeforeAnyCollection;

    @Rule public final ErrorCollector errors = new ErrorCollector();

    @BeforeClass
    public static void readBeforeAnyCollection() {
        infoBeforeAnyCollection = NativeProbe.deviceInfo();
    }

    @After
    public void restoreTheDefaultDevice() {
        ActivityThread.setCurrentApplication(new Application());
        Settings.Secure.putString(resolver(), Settings.Secure.ANDROID_ID,
                Settings.Secure.DEFAULT_ANDROID_ID);
    }

    @Test
    public void textsAreEmptyUntilTheFirstCollection() {
        assertArrayEquals(new String[] {"", "", "", "", "", ""}, infoBeforeAnyCollection);
    }

    @Test
    public void collectsEachDevice() {
        Device[] devices = {
            device("phone with every value")
                .properties("Kiv Devices", "KD 7 Pro", "kona", "13")
                .application(() -> new Application(PACKAGE)).androidId(ID)
                .expect("Kiv Devices", "KD 7 Pro", "kona", "13", PACKAGE, ID),
            device("stock application and id of the stand-ins")
                .properties("Kiv Devices", "KD 7", "lahaina", "12")
                .expect("Kiv Devices", "KD 7", "lahaina", "12", Application.DEFAULT_PACKAGE_NAME,
                        Settings.Secure.DEFAULT_ANDROID_ID),
            device("emulator with an empty board platform")
                .properties("Google", "sdk_gphone64_x86_64", "", "14").androidId(ID)
                .expect("Google", "sdk_gphone64_x86_64", NOTHING, "14",
                        Application.DEFAULT_PACKAGE_NAME, ID),
            device("no system properties at all").androidId(ID)
                .expect(NOTHING, NOTHING, NOTHING, NOTHING, Application.DEFAULT_PACKAGE_NAME, ID),
            device("the id many devices share identifies none")
                .properties("Kiv Devices", "KD 1", "msm8916", "5.1").androidId(BOGUS_ANDROID_ID)
                .expect("Kiv Devices", "KD 1", "msm8916", "5.1", Application.DEFAULT_PACKAGE_NAME,
                        ""),
            device("an id that only begins like the shared one is kept")
                .properties("Kiv Devices", "KD 1", "msm8916", "5.1")
                .androidId(BOGUS_ANDROID_ID + "0")
                .expect("Kiv Devices", "KD 1", "msm8916", "5.1", Application.DEFAULT_PACKAGE_NAME,
                        BOGUS_ANDROID_ID + "0"),
            device("no Android id stored")
                .properties("Kiv Devices", "KD 2", "kona", "11").androidId(null)
                .expect("Kiv Devices", "KD 2", "kona", "11", Application.DEFAULT_PACKAGE_NAME, ""),
            device("empty Android id")
                .properties("Kiv Devices", "KD 2", "kona", "11").androidId("")
                .expect("Kiv Devices", "KD 2", "kona", "11", Application.DEFAULT_PACKAGE_NAME, ""),
            device("process without an Application")
                .properties("Kiv Devices", "KD 3", "kona", "10").application(() -> null)
                .androidId(ID)
                .expect("Kiv Devices", "KD 3", "kona", "10", "", ""),
            device("Application without a package name")
                .properties("Kiv Devices", "KD 3", "kona", "10")
                .application(() -> new Application(null)).androidId(ID)
                .expect("Kiv Devices", "KD 3", "kona", "10", "", ID),
            device("getPackageName throws")
                .properties("Kiv Devices", "KD 4", "kona", "10")
                .application(ThrowingPackageName::new).androidId(ID)
                .expect("Kiv Devices", "KD 4", "kona", "10", "", ID),
            device("getContentResolver throws")
                .properties("Kiv Devices", "KD 4", "kona", "10")
                .application(ThrowingResolver::new).androidId(ID)
                .expect("Kiv Devices", "KD 4", "kona", "10", PACKAGE, ""),
            device("no content resolver, so reading the settings throws")
                .properties("Kiv Devices", "KD 4", "kona", "10")
                .application(NoResolver::new).androidId(ID)
                .expect("Kiv Devices", "KD 4", "kona", "10", PACKAGE, ""),
        };
        // One after another in the same process: each collection replaces the one before.
        for (Device device : devices) {
            try {
                errors.checkThat(device.name, Arrays.asList(device.collect()),
                        equalTo(Arrays.asList(device.expected)));
            } catch (Throwable t) {
                errors.addError(new AssertionError(device.name + ": " + t, t));
            }
        }
    }

    private static ContentResolver resolver() {
        return new Application().getContentResolver();
    }

    private static Device device(String name) {
        return new Device(name);
    }

    /** One device as the library sees it, and what it should report for it. */
    private static final class Device {
        final String name;
        final Map<String, String> properties = new LinkedHashMap<>();
        Supplier<Application> application = Application::new;
        String androidId = Settings.Secure.DEFAULT_ANDROID_ID;
        String[] expected;

        Device(String name) {
            this.name = name;
        }

        Device properties(String manufacturer, String model, String platform, String version) {
            properties.put("ro.product.manufacturer", manufacturer);
            properties.put("ro.product.model", model);
            properties.put("ro.board.platform", platform);
            properties.put("ro.build.version.release", version);
            // Properties the collection does not read stay out of the result.
            properties.put("ro.product.brand", "unused-brand");
            return this;
        }

        Device application(Supplier<Application> application) {
            this.application = application;
            return this;
        }

        Device androidId(String androidId) {
            this.androidId = androidId;
            return this;
        }

        Device expect(String... expected) {
            this.expected = expected;
            return this;
        }

        String[] collect() {
            HostPlatform.setSystemProperties(properties);
            ActivityThread.setCurrentApplication(application.get());
            Settings.Secure.putString(resolver(), Settings.Secure.ANDROID_ID, androidId);
            if (!NativeProbe.loadDeviceInfoFromStandIns()) {
                throw new AssertionError(name + ": the collection reported failure");
            }
            return NativeProbe.deviceInfo();
        }
    }

    private static final class ThrowingPackageName extends Application {
        @Override
        public String getPackageName() {
            throw new IllegalStateException("package manager is gone");
        }
    }

    private static final class ThrowingResolver extends Application {
        ThrowingResolver() {
            super(PACKAGE);
        }

        @Override
        public ContentResolver getContentResolver() {
            throw new SecurityException("no access to the settings provider");
        }
    }

    private static final class NoResolver extends Application {
        NoResolver() {
            super(PACKAGE);
        }

        @Override
        public ContentResolver getContentResolver() {
            return null;
        }
    }
}
