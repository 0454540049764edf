// Forward kinematics of the arm model: standard Denavit-Hartenberg rows,
// base to flange.  Joint i turns about z of frame i-1 by q + theta, then the
// frame moves d along that z, a along the new x and turns alpha about it.
import { Matrix4, Euler, Vector3 } from 'three';

// Frames 0 (base) to 7 (flange) of one arm for joint positions q, each a
// Matrix4 in the arm's base frame.
export function chainFrames(joints, q) {
  const frames = [new Matrix4()];
  const part = new Matrix4();
  joints.forEach((row, i) => {
    // Rz(q + theta) * Tz(d) * Tx(a) * Rx(alpha); the two translations
    // commute, so they are one.
    const step = new Matrix4().makeRotationZ((q[i] ?? 0) + row.theta);
    step.multiply(part.makeTranslation(row.a, 0, row.d));
    step.multiply(part.makeRotationX(row.alpha));
    frames.push(frames[i].clone().multiply(step));
  });
  return frames;
}

export function origin(frame) {
  return new Vector3().setFromMatrixPosition(frame);
}

// The tool pose of the state as a Matrix4: position and Euler angles with
// rotation Rz(z) * Ry(y) * Rx(x).
export function poseMatrix(position, euler) {
  const rotation = new Matrix4().makeRotationFromEuler(new Euler(euler.x, euler.y, euler.z, 'ZYX'));
  return rotation.setPosition(position.x, position.y, position.z);
}
