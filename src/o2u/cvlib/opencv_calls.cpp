// The only file that includes OpenCV: a C entry point per call the renderer
// makes, so the module can open this library when it first needs it.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <exception>

namespace {

int fail(const char* what, char* err, int errlen) {
    if (err && errlen > 0) std::snprintf(err, static_cast<size_t>(errlen), "%s", what);
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tv_o2u_cv_remap(const float* src, int sh, int sw, int cn,
                                                                      const float* mapx, const float* mapy, int dh,
                                                                      int dw, int replicate, float* dst, char* err,
                                                                      int errlen) {
    try {
        const cv::Mat s(sh, sw, CV_32FC(cn), const_cast<float*>(src));
        const cv::Mat mx(dh, dw, CV_32FC1, const_cast<float*>(mapx));
        const cv::Mat my(dh, dw, CV_32FC1, const_cast<float*>(mapy));
        cv::Mat d(dh, dw, CV_32FC(cn), dst);
        cv::remap(s, d, mx, my, cv::INTER_LINEAR, replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT,
                  cv::Scalar::all(0));
        if (d.data != reinterpret_cast<uchar*>(dst)) return fail("remap: output was reallocated", err, errlen);
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what(), err, errlen);
    }
}

extern "C" __attribute__((visibility("default"))) int tv_o2u_cv_resize(const float* src, int sh, int sw, int cn,
                                                                       int dh, int dw, float* dst, char* err,
                                                                       int errlen) {
    try {
        const cv::Mat s(sh, sw, CV_32FC(cn), const_cast<float*>(src));
        cv::Mat d(dh, dw, CV_32FC(cn), dst);
        cv::resize(s, d, cv::Size(dw, dh), 0, 0, cv::INTER_LINEAR);
        if (d.data != reinterpret_cast<uchar*>(dst)) return fail("resize: output was reallocated", err, errlen);
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what(), err, errlen);
    }
}

extern "C" __attribute__((visibility("default"))) const char* tv_o2u_cv_build_information() {
    static const cv::String info = cv::getBuildInformation();
    return info.c_str();
}
