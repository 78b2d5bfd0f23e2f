/* A stand-in OpenCL library for the accelerator base's test: the machine's
 * own library (linked, so every other name resolves to it through this
 * library's dependencies) with a count of the clFlush calls. The loader is
 * pointed at it through MIRAVA_TEST_OPENCL_STAND_IN. */
#define _GNU_SOURCE
#include <dlfcn.h>

#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

static int flush_calls;

cl_int clFlush(cl_command_queue queue) {
  typedef cl_int (*Function)(cl_command_queue);
  ++flush_calls;
  return ((Function)dlsym(RTLD_NEXT, "clFlush"))(queue);
}

/* The clFlush calls so far, on every queue. */
int opencl_flush_counter_calls(void) {
  return flush_calls;
}
