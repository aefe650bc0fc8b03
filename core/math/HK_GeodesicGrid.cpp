/*
 * Finds which of 80 sections of the sphere a vector points into by writing it as v = x a + y b + z
 * c over the vertices of a face; v is inside that face's cone when x, y and z are all positive.
 * section() gets the face from triangle_index(), which tests triangle 0 and its opposite together
 * before narrowing down five others, then hands it to subtriangle_index(), which repeats the sign
 * test on the edge midpoints. Either step can report a border as -1. The inverse tables are built
 * at compile time and only read afterwards.
 */
#include "core/math/HK_GeodesicGrid.hpp"

#include <initializer_list>

#include "core/math/Matrix3.hpp"

namespace {

constexpr float PHI = 1.61803399f; // (1 + sqrt 5) / 2

struct Vertex {
    float x, y, z;
};

struct Triangle {
    Vertex a, b, c;
};

// Triangles 0-9 of the icosahedron; triangle i + 10 is triangle i negated.
constexpr Triangle TRIANGLES[10] = {
    {{-PHI, 1, 0}, {-1, 0, -PHI}, {-PHI, -1, 0}}, {{-1, 0, -PHI}, {-PHI, -1, 0}, {0, -PHI, -1}},
    {{-PHI, -1, 0}, {0, -PHI, -1}, {0, -PHI, 1}}, {{-1, 0, -PHI}, {0, -PHI, -1}, {1, 0, -PHI}},
    {{0, -PHI, -1}, {0, -PHI, 1}, {PHI, -1, 0}},  {{0, -PHI, -1}, {1, 0, -PHI}, {PHI, -1, 0}},
    {{PHI, -1, 0}, {1, 0, -PHI}, {PHI, 1, 0}},    {{1, 0, -PHI}, {PHI, 1, 0}, {0, PHI, -1}},
    {{1, 0, -PHI}, {0, PHI, -1}, {-1, 0, -PHI}},  {{0, PHI, -1}, {-PHI, 1, 0}, {-1, 0, -PHI}},
};

// The midpoint is not scaled to unit length: a positive factor on a column changes the size of its
// coordinate but not the sign that picks a section.
constexpr Vertex midpoint(const Vertex &p, const Vertex &q)
{
    return {(p.x + q.x) * 0.5f, (p.y + q.y) * 0.5f, (p.z + q.z) * 0.5f};
}

// The inverse of the matrix whose columns are p, q, r.
constexpr Matrix3<float> inverse_of_columns(const Vertex &p, const Vertex &q, const Vertex &r)
{
    // Rows of the matrix: (p.x q.x r.x), (p.y q.y r.y), (p.z q.z r.z).
    const float a = p.x, b = q.x, c = r.x;
    const float d = p.y, e = q.y, f = r.y;
    const float g = p.z, h = q.z, i = r.z;
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return Matrix3<float>((e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                          (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                          (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det);
}

// The vertex order in TRIANGLES fixes which coordinate belongs to which vertex, so
// UMBRELLA_INDICES and the corner numbers of subtriangle_index() depend on it.
struct InverseTables {
    Matrix3<float> triangle[10];
    Matrix3<float> middle[10];
};

constexpr InverseTables make_inverse_tables()
{
    InverseTables t{};
    for (int k = 0; k < 10; k++) {
        const Triangle &tri = TRIANGLES[k];
        t.triangle[k] = inverse_of_columns(tri.a, tri.b, tri.c);
        t.middle[k] = inverse_of_columns(midpoint(tri.a, tri.b), midpoint(tri.b, tri.c),
                                         midpoint(tri.c, tri.a));
    }
    return t;
}

constexpr InverseTables INVERSES = make_inverse_tables();

// Five triangles around each vertex of triangle 0 (rows 0-2; rows 3-5 are
// the same with every triangle number t replaced by (t + 10) mod 20), and
// the coordinate index (0 x, 1 y, 2 z) each lookup step reads.
constexpr int8_t UMBRELLA_TRIANGLES[6][5] = {
    {9, 8, 7, 12, 14},  {1, 2, 4, 5, 3},      {16, 15, 13, 18, 17},
    {19, 18, 17, 2, 4}, {11, 12, 14, 15, 13}, {6, 5, 3, 8, 7},
};
constexpr uint8_t UMBRELLA_INDICES[3][5] = {
    {1, 2, 0, 0, 2},
    {0, 0, 2, 2, 0},
    {2, 2, 0, 2, 1},
};

// A number is exactly one of zero, negative or positive, because the other two tests exclude this
// band. The band is absolute while coordinates grow with the length of v, so longer vectors have
// narrower borders in angle.
bool zero(float x)
{
    return ::is_zero(x);
}
bool negative(float x)
{
    return x < 0.0f && !zero(x);
}
bool positive(float x)
{
    return x > 0.0f && !zero(x);
}

float component(const Vector3<float> &v, uint8_t index)
{
    return index == 0 ? v.x : (index == 1 ? v.y : v.z);
}

// Coordinates of v in the cone of triangle t (0-19).
Vector3<float> triangle_coordinates(int8_t t, const Vector3<float> &v)
{
    // Negating all three columns negates the inverse, so ten matrices serve twenty triangles.
    const Vector3<float> w = INVERSES.triangle[t % 10] * v;
    return t >= 10 ? -w : w;
}

// A vector on a border: `on_border` when borders are included, else -1.
int8_t border_or(bool inclusive, int8_t on_border)
{
    return inclusive ? on_border : int8_t(-1);
}

} // namespace

int8_t HK_GeodesicGrid::section(const Vector3<float> &v, bool inclusive)
{
    const int8_t t = triangle_index(v, inclusive);
    if (t < 0) {
        return -1;
    }
    const int8_t s = subtriangle_index(t, v, inclusive);
    if (s < 0) {
        return -1;
    }
    return int8_t(4 * t + s);
}

int8_t HK_GeodesicGrid::triangle_index(const Vector3<float> &v, bool inclusive)
{
    // The balance is positives minus negatives: 3 puts v inside triangle 0, -3 inside its
    // opposite, triangle 10.
    Vector3<float> w = INVERSES.triangle[0] * v;
    int8_t balance = 0;
    int8_t zeros = 0;
    for (float c : {w.x, w.y, w.z}) {
        balance = int8_t(balance + (positive(c) ? 1 : 0) - (negative(c) ? 1 : 0));
        zeros = int8_t(zeros + (zero(c) ? 1 : 0));
    }
    // Inside triangle 0 or 10, or on their borders.
    switch (balance) {
    case 3:
        return 0;
    case -3:
        return 10;
    case 2:
        return border_or(inclusive, 0);
    case -2:
        return border_or(inclusive, 10);
    case 1:
        // One positive and two zeros is a vertex of triangle 0; the other way to reach 1, two
        // positives and a negative, lies outside it.
        if (zeros == 2) {
            return border_or(inclusive, 0);
        }
        break;
    case -1:
        if (zeros == 2) {
            return border_or(inclusive, 10);
        }
        break;
    case 0:
        if (zeros == 3) {
            return -1; // the zero vector
        }
        break;
    default:
        break;
    }

    // Otherwise one of the umbrellas of five triangles around a vertex of
    // triangle 0 (or of triangle 10) holds it.
    uint8_t u;
    // A negative coordinate puts v beyond the opposite edge, and the first triangle of the chosen
    // row is the one across that edge: w.x < 0 is beyond b-c, giving row 1 and triangle 1. A
    // negative balance is the same case seen from triangle 10, hence the negated w.
    if (balance >= 0) {
        u = negative(w.x) ? 1 : (negative(w.y) ? 2 : 0);
    } else {
        u = positive(w.x) ? 4 : (positive(w.y) ? 5 : 3);
        w = -w;
    }
    float p, q;
    switch (u % 3) {
    case 0:
        p = w.x;
        q = w.y;
        break;
    case 1:
        p = w.y;
        q = w.z;
        break;
    default:
        p = w.z;
        q = w.x;
        break;
    }
    const int8_t *T = UMBRELLA_TRIANGLES[u];
    const uint8_t *I = UMBRELLA_INDICES[u % 3];

    // Equal p and q put v on the plane that halves the row: in T[0], at the vertex the five share,
    // or on the border of T[2] and T[3].
    if (is_equal(p, q)) {
        const int8_t t = T[0];
        const float c = component(triangle_coordinates(t, v), I[0]);
        if (zero(c)) {
            return border_or(inclusive, t);
        }
        if (!negative(c)) {
            return t;
        }
        return border_or(inclusive, p < q ? T[3] : T[2]);
    }
    // T[1] is tested, with T[2] and T[0] on either side. For v = (1, 1, -1), w is about (0, 0.62,
    // -1), so row 0 applies with p = 0 and q = 0.62; in triangle 8, c1 is -0.38, giving T[2] = 7.
    // As v is the centre of that face, its section is 28.
    if (q > p) {
        const int8_t t = T[1];
        const Vector3<float> c = triangle_coordinates(t, v);
        const float c1 = component(c, I[1]);
        if (zero(c1)) {
            return border_or(inclusive, c1 < 0.0f ? T[2] : T[1]);
        }
        if (negative(c1)) {
            return T[2];
        }
        const float c2 = component(c, I[2]);
        if (zero(c2)) {
            return border_or(inclusive, c2 > 0.0f ? T[1] : T[0]);
        }
        if (negative(c2)) {
            return T[0];
        }
        return t;
    }
    // The mirror case, p > q: T[4] is tested, with T[0] and T[3] on either side.
    const int8_t t = T[4];
    const Vector3<float> c = triangle_coordinates(t, v);
    const float c3 = component(c, I[3]);
    if (zero(c3)) {
        return border_or(inclusive, c3 < 0.0f ? T[0] : T[4]);
    }
    if (negative(c3)) {
        return T[0];
    }
    const float c4 = component(c, I[4]);
    if (zero(c4)) {
        return border_or(inclusive, c4 > 0.0f ? T[4] : T[3]);
    }
    if (negative(c4)) {
        return T[3];
    }
    return t;
}

int8_t HK_GeodesicGrid::subtriangle_index(int8_t triangle, const Vector3<float> &v, bool inclusive)
{
    // Within the face at most one of these coordinates is negative, since any two add up to twice
    // a vertex coordinate. At vertex a they are (1, -1, 1), hence corner 1 for a negative y.
    Vector3<float> w = INVERSES.middle[triangle % 10] * v;
    if (triangle >= 10) {
        w = -w;
    }
    if (zero(w.x)) {
        if (!inclusive) {
            return -1;
        }
    } else {
        if ((zero(w.y) || zero(w.z)) && !inclusive) {
            return -1;
        }
        if (negative(w.x)) {
            return 3; // corner at c
        }
    }
    if (negative(w.y)) {
        return 1; // corner at a
    }
    if (negative(w.z)) {
        return 2; // corner at b
    }
    return 0; // the middle subtriangle
}
